// Reading the QR codes in a picture that was put on the clipboard. Qt Gui and ZXing only, so
// that the reader can be exercised alone.
#pragma once

#include <string>
#include <vector>

class QMimeData;

namespace qm::host::link {

// Clipboard pictures wider or taller than this are not decoded.
inline constexpr int largestClipboardImage = 4096;

// The texts of the QR codes in the clipboard's first picture, in the reader's order; nothing
// for a picture over largestClipboardImage on either side (its header is read, never its pixels)
// and for a PNG whose chunks claim more bytes than it has.
std::vector<std::string> qrTexts(const QMimeData& data);

}  // namespace qm::host::link
