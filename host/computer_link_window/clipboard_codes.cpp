/*
 * Finds the QR codes in a clipboard picture. The first image format that decodes decides the
 * answer, even when it holds no code; formats that are too large or do not decode are passed over.
 */
#include "host/computer_link_window/clipboard_codes.h"

// Must come before the ZXing include: it makes text() give a UTF-8 std::string.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QMimeData>

namespace qm::host::link {

std::vector<std::string> qrTexts(const QMimeData& data) {
    for (const QString& format : data.formats()) {
        if (!format.startsWith("image/")) continue;
        QByteArray bytes = data.data(format);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The size comes from the header: a huge picture is refused before it is decoded.
        const QSize size = reader.size();
        if (!size.isValid() || size.width() > largestClipboardImage || size.height() > largestClipboardImage) continue;
        const QImage image = reader.read().convertToFormat(QImage::Format_Grayscale8);
        if (image.isNull()) continue;
        // The row length is passed because QImage pads rows to four bytes: 101 gray pixels take
        // 104 bytes.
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
