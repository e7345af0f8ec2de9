// A picture someone put on the clipboard, as the "Add Computer" window reads it for QR codes: any
// bytes under any of the picture types. A picture whose header gives a side over the limit is
// never decoded, so nothing can come of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QMimeData>

#include "host/linking/computer_link_window/clipboard_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The first byte picks the type the clipboard claims; the content decides the decoder.
    const char* types[] = {"image/png", "image/jpeg", "image/bmp", "image/gif", "image/x-portable-graymap"};
    const char* type = types[size ? data[0] % 5 : 0];
    QMimeData clipboard;
    clipboard.setData(type, bytes);
    const auto texts = qm::host::link::qrTexts(clipboard);
    // Only a picture that gave codes is read again here: one the reader refused (a PNG whose
    // chunk lengths run past its end) would have the decoder allocate what it declares.
    if (texts.empty()) return 0;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize header = reader.size();
    const bool tooLarge = header.isValid() && (header.width() > qm::host::link::largestClipboardImage ||
                                               header.height() > qm::host::link::largestClipboardImage);
    if (tooLarge) std::abort();
    return 0;
}
