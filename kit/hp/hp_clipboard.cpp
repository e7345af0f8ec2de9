#include "kit/hp/hp_clipboard.h"

#include <iconv.h>

#include <array>
#include <map>

#include "kit/rfb/deflater.h"
#include "kit/rfb/inflater.h"
#include "kit/text/text_rules.h"
#include "kit/wire/wire_reader.h"

namespace qm::hp {

namespace {

using rfb::RFBError;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view utf8Type = "public.utf8-plain-text";
constexpr std::string_view utf16Type = "public.utf16-plain-text";
constexpr std::string_view macRomanType = "com.apple.traditional-mac-plain-text";

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string textOf(std::span<const std::uint8_t> b) {
    return text::repairedUtf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The characters of Mac OS Roman's upper half, read once from the system's converter.
const std::array<char32_t, 128>& macRomanUpper() {
    static const std::array<char32_t, 128> table = [] {
        std::array<char32_t, 128> t{};
        t.fill(0xFFFD);
        iconv_t cd = iconv_open("UTF-32BE", "MACINTOSH");
        if (cd == reinterpret_cast<iconv_t>(-1)) return t;
        for (int i = 0; i < 128; ++i) {
            char in = static_cast<char>(0x80 + i);
            unsigned char out[4];
            char* inp = &in;
            char* outp = reinterpret_cast<char*>(out);
            std::size_t inLeft = 1, outLeft = 4;
            if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<std::size_t>(-1) && outLeft == 0) {
                t[std::size_t(i)] = char32_t(out[0]) << 24 | char32_t(out[1]) << 16 | char32_t(out[2]) << 8 | out[3];
            }
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        iconv_close(cd);
        return t;
    }();
    return table;
}

}  // namespace

namespace textcoding {

std::optional<std::string> fromUtf16BE(std::span<const std::uint8_t> b) {
    if (b.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); i += 2) {
        char32_t u = char32_t(b[i]) << 8 | b[i + 1];
        if (u >= 0xD800 && u < 0xDC00) {
            if (i + 3 >= b.size()) return std::nullopt;
            const char32_t low = char32_t(b[i + 2]) << 8 | b[i + 3];
            if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
            return std::nullopt;
        }
        appendUtf8(out, u);
    }
    return out;
}

std::optional<Bytes> toUtf16BE(std::string_view utf8) {
    auto points = text::codePoints(utf8);
    if (!points) return std::nullopt;
    Bytes out;
    out.reserve(points->size() * 2);
    for (char32_t c : *points) {
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            wire::put16(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            wire::put16(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            wire::put16(out, static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

std::string fromMacRoman(std::span<const std::uint8_t> bytes) {
    const auto& upper = macRomanUpper();
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) appendUtf8(out, b < 0x80 ? char32_t(b) : upper[b - 0x80]);
    return out;
}

std::optional<Bytes> toMacRomanLossy(std::string_view utf8) {
    static const std::map<char32_t, std::uint8_t> reverse = [] {
        std::map<char32_t, std::uint8_t> m;
        const auto& upper = macRomanUpper();
        for (int i = 0; i < 128; ++i)
            if (upper[std::size_t(i)] != 0xFFFD) m.emplace(upper[std::size_t(i)], static_cast<std::uint8_t>(0x80 + i));
        return m;
    }();
    auto points = text::codePoints(utf8);
    if (!points) return std::nullopt;
    Bytes out;
    out.reserve(points->size());
    for (char32_t c : *points) {
        if (c < 0x80) {
            out.push_back(static_cast<std::uint8_t>(c));
        } else {
            auto it = reverse.find(c);
            out.push_back(it == reverse.end() ? std::uint8_t('?') : it->second);
        }
    }
    return out;
}

}  // namespace textcoding

Bytes HPPasteboard::archive() const {
    Bytes out;
    auto putBlock = [&](std::span<const std::uint8_t> b) {
        wire::put32(out, static_cast<std::uint32_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    };
    auto putText = [&](std::string_view s) {
        putBlock(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    wire::put32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
        putText(item.uti);
        wire::put32(out, 0);
        wire::put32(out, static_cast<std::uint32_t>(item.aliases.size()));
        for (const auto& [name, data] : item.aliases) {
            putText(name);
            putBlock(data);
        }
        putBlock(item.data);
    }
    return out;
}

Expected<HPPasteboard, RFBError> HPPasteboard::fromArchive(std::span<const std::uint8_t> archive) {
    HPPasteboard pb;
    if (archive.empty()) return pb;
    wire::WireReader r(archive);
    auto block = [&]() -> Expected<Bytes, RFBError> {
        auto n = r.u32();
        if (!n) return unexpected(n.error());
        if (std::int64_t(*n) > r.remaining()) return unexpected(RFBError::protocolError("Message too short"));
        return r.bytes(std::ptrdiff_t(*n));
    };
    auto count = r.u32();
    if (!count) return unexpected(count.error());
    if (*count > maxItems) return unexpected(RFBError::protocolError("Pasteboard item count"));
    for (std::uint32_t i = 0; i < *count; ++i) {
        HPPasteboardItem item;
        auto uti = block();
        if (!uti) return unexpected(uti.error());
        item.uti = textOf(*uti);
        if (auto reserved = r.u32(); !reserved) return unexpected(reserved.error());
        auto aliases = r.u32();
        if (!aliases) return unexpected(aliases.error());
        if (*aliases > maxAliases) return unexpected(RFBError::protocolError("Pasteboard aliases"));
        for (std::uint32_t a = 0; a < *aliases; ++a) {
            auto name = block();
            if (!name) return unexpected(name.error());
            auto data = block();
            if (!data) return unexpected(data.error());
            item.aliases.emplace_back(textOf(*name), std::move(*data));
        }
        auto data = block();
        if (!data) return unexpected(data.error());
        item.data = std::move(*data);
        pb.items.push_back(std::move(item));
    }
    return pb;
}

std::optional<std::string> HPPasteboard::text() const {
    auto first = [&](std::string_view uti) -> const HPPasteboardItem* {
        for (const auto& item : items)
            if (item.uti == uti) return &item;
        return nullptr;
    };
    if (auto* item = first(utf8Type)) return textOf(item->data);
    if (auto* item = first(utf16Type)) return textcoding::fromUtf16BE(item->data);
    if (auto* item = first(macRomanType)) return textcoding::fromMacRoman(item->data);
    return std::nullopt;
}

HPPasteboard HPPasteboard::text(std::string_view utf8) {
    HPPasteboard pb;
    pb.items.push_back({std::string(utf8Type),
                        {{"com.apple.ostype", bytesOf("utf8")},
                         {"com.apple.nspboard-type", bytesOf("NSStringPboardType")},
                         {"public.mime-type", bytesOf("text/plain;charset=utf-8")}},
                        bytesOf(utf8)});
    pb.items.push_back({std::string(macRomanType),
                        {{"com.apple.ostype", bytesOf("TEXT")}},
                        textcoding::toMacRomanLossy(utf8).value_or(Bytes{})});
    pb.items.push_back({std::string(utf16Type), {}, textcoding::toUtf16BE(utf8).value_or(Bytes{})});
    return pb;
}

const Bytes& HPClipboard::fetchRequest() {
    static const Bytes request{0x0B, 0, 0, 0};
    return request;
}

Bytes HPClipboard::autoPasteboard(bool start) { return {0x15, 0, 0, static_cast<std::uint8_t>(start ? 1 : 2), 0, 0, 0, 0}; }

Expected<Bytes, RFBError> HPClipboard::encodeSend(const HPPasteboard& pasteboard, bool promise) {
    const Bytes archive = pasteboard.items.empty() ? Bytes{} : pasteboard.archive();
    auto compressed = Deflater::zlib(archive);
    if (!compressed) return unexpected(compressed.error());
    Bytes out{0x1F, 0, static_cast<std::uint8_t>(promise ? 1 : 0), 0};
    out.reserve(16 + compressed->size());
    wire::put32(out, 0);
    wire::put32(out, static_cast<std::uint32_t>(archive.size()));
    wire::put32(out, static_cast<std::uint32_t>(compressed->size()));
    out.insert(out.end(), compressed->begin(), compressed->end());
    return out;
}

Expected<HPPasteboard, RFBError> HPClipboard::decodeReceived(std::span<const std::uint8_t> header,
                                                             std::span<const std::uint8_t> payload) {
    wire::WireReader r(header);
    if (auto skipped = r.skip(8); !skipped) return unexpected(skipped.error());
    auto declared = r.u32();
    if (!declared) return unexpected(declared.error());
    if (*declared == 0) return HPPasteboard{};
    if (*declared > maxDeclaredArchive) return unexpected(RFBError::protocolError("Clipboard too big"));
    try {
        rfb::Inflater inflater;
        const auto out = inflater.inflate(payload, maxArchive);
        return HPPasteboard::fromArchive(out.first(std::min<std::size_t>(out.size(), *declared)));
    } catch (const RFBError& e) {
        return unexpected(e);
    }
}

}  // namespace qm::hp
