/*
 * Local-time stamps in two formats and a 12-hex-digit SHA-1 of text; format_now fills a fixed
 * 32-byte buffer through strftime, and sha1_text first makes invalid UTF-8 hashable.
 */
#include "common/stamps.hpp"

#include "common/text.hpp"

#include <QCryptographicHash>
#include <ctime>

namespace tarvik::common {

namespace {
std::string format_now(const char* fmt) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r writes into the caller's tm rather than into shared static storage.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}
}  // namespace

std::string now_iso() { return format_now("%Y-%m-%dT%H:%M:%S"); }
std::string file_stamp() { return format_now("%Y%m%d-%H%M%S"); }

std::string sha1_text(std::string_view text) {
    // Text that is not valid UTF-8 cannot be encoded as is; its bad parts hash as "?".
    std::string fixed;
    if (!is_valid_utf8(text)) {
        fixed = to_valid_utf8(text);
        std::string q;
        for (std::size_t i = 0; i < fixed.size();) {
            // Every replacement sequence becomes '?', including one that was already in the input,
            // so "a\xFF" hashes like "a?".
            if (fixed.compare(i, 3, "\xEF\xBF\xBD") == 0) { q.push_back('?'); i += 3; }
            else q.push_back(fixed[i++]);
        }
        fixed = std::move(q);
        text = fixed;
    }
    QByteArray digest = QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                                                 QCryptographicHash::Sha1);
    // Hex of the 20-byte digest, cut to its first 12 characters.
    return digest.toHex().left(12).toStdString();
}

}  // namespace tarvik::common
