#include "host/linking/computer_link_window/clipboard_codes.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <cstring>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QMimeData>

namespace qm::host::link {

namespace {

// A PNG whose chunks each fit in the bytes given, up to its end. Every well-formed file does;
// one that declares a text chunk of gigabytes after its pixels would have the decoder allocate
// and clear all of it. Other kinds of picture pass.
bool pngChunksFit(const QByteArray& bytes) {
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < 8 || std::memcmp(bytes.constData(), signature, 8) != 0) return true;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    std::size_t at = 8;
    while (at + 12 <= size) {
        const std::size_t length = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                                   (std::size_t(data[at + 2]) << 8) | std::size_t(data[at + 3]);
        if (length > size - at - 12) return false;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;  // cut short before its end
}

}  // namespace

std::vector<std::string> qrTexts(const QMimeData& data) {
    for (const QString& format : data.formats()) {
        if (!format.startsWith("image/")) continue;
        QByteArray bytes = data.data(format);
        if (!pngChunksFit(bytes)) continue;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The size comes from the header: a huge picture is refused before it is decoded.
        const QSize size = reader.size();
        if (!size.isValid() || size.width() > largestClipboardImage || size.height() > largestClipboardImage) continue;
        const QImage image = reader.read().convertToFormat(QImage::Format_Grayscale8);
        if (image.isNull()) continue;
        ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                              int(image.bytesPerLine()));
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        std::vector<std::string> texts;
        for (const auto& result : ZXing::ReadBarcodes(view, hints))
            if (result.isValid()) texts.push_back(result.text());
        return texts;
    }
    return {};
}

}  // namespace qm::host::link
