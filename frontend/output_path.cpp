#include "output_path.h"

#include <QDir>

#include <algorithm>
#include <string_view>
#include <utility>
#include <system_error>

namespace {

template <class Char>
bool is_separator(Char c) {
#ifdef _WIN32
    return c == Char('/') || c == Char('\\');
#else
    return c == Char('/');
#endif
}

// Where the folder ends (the last separator, or npos) and where the name loses its extension:
// at its last dot, unless only dots come before that dot.
template <class Char>
std::pair<std::size_t, std::size_t> folder_and_stem(std::basic_string_view<Char> path) {
    std::size_t sep = std::basic_string_view<Char>::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (is_separator(path[i])) sep = i;
    }
    const std::size_t name_at = sep == std::basic_string_view<Char>::npos ? 0 : sep + 1;
    const std::basic_string_view<Char> name = path.substr(name_at);
    const std::size_t dot = name.rfind(Char('.'));
    const bool only_dots_before = dot != std::basic_string_view<Char>::npos &&
                                  std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                                              [](Char c) { return c == Char('.'); });
    const std::size_t stem_end =
        dot == std::basic_string_view<Char>::npos || only_dots_before ? path.size() : name_at + dot;
    return {sep, stem_end};
}

}  // namespace

QString patched_output_path(const QString& target_path) {
    const std::u16string text = target_path.toStdU16String();
    const auto [sep, stem_end] = folder_and_stem(std::u16string_view(text));
    const QString out = target_path.left(static_cast<qsizetype>(stem_end)) + QStringLiteral("_patched.mod");
    // No folder: relative to the working directory, as the input was.
    return sep == std::u16string::npos ? out : QDir::toNativeSeparators(out);
}

std::filesystem::path patched_output_path(const std::filesystem::path& target_path) {
    using Native = std::filesystem::path::string_type;
    const Native& text = target_path.native();
    const std::size_t stem_end = folder_and_stem(std::basic_string_view<Native::value_type>(text)).second;
    std::filesystem::path out(text.substr(0, stem_end));
    out += "_patched.mod";
    return out;
}

std::filesystem::path to_fs_path(const QString& s) { return std::filesystem::path(s.toStdU16String()); }

QString shown_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    // Qt reads the bytes as UTF-8, each stray byte as U+FFFD: lossy, but the rest of the name stays readable.
    return QString::fromUtf8(path.native().data(), static_cast<qsizetype>(path.native().size()));
#endif
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}
