#include "support/host_width.hpp"

#include <locale.h>
#include <wchar.h>

#include <string>

#include "util/utf8.hpp"

namespace velk::test {

namespace {

// What `ask` gives with C.UTF-8 in force on this thread; nothing without that locale.
template <typename F>
auto in_utf8(F ask) -> std::optional<decltype(ask())> {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return std::nullopt;
    locale_t previous = uselocale(utf8);
    auto answer = ask();
    uselocale(previous);
    freelocale(utf8);
    return answer;
}

}  // namespace

std::optional<int> host_wcswidth(std::string_view utf8) {
    std::wstring wide;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        i += utf8_next_code_point(utf8, i, cp);
        wide.push_back(static_cast<wchar_t>(cp));
    }
    auto w = in_utf8([&] { return ::wcswidth(wide.c_str(), wide.size()); });
    if (!w || *w < 0) return std::nullopt;
    return w;
}

std::vector<signed char> host_wcwidth_table() {
    auto table = in_utf8([] {
        std::vector<signed char> out(0x110000);
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c] = static_cast<signed char>(::wcwidth(static_cast<wchar_t>(c)));
        return out;
    });
    return table.value_or(std::vector<signed char>{});
}

}  // namespace velk::test
