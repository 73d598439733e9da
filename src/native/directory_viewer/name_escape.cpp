/*
 * Rewrites a Python string so that control characters and the separators U+2028 and U+2029 appear
 * as visible ASCII escapes. A first pass measures the result and finds its widest kept character,
 * and a second pass writes into a string of exactly that size, so both passes must agree on the
 * width of every character.
 */
#include "directory_viewer/name_escape.hpp"

#include "common/capi/version_api.hpp"

namespace dv {
namespace {

constexpr bool is_control(Py_UCS4 c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// Characters that one character takes in the escaped form.
constexpr Py_ssize_t escaped_width(Py_UCS4 c) {
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') return 2;
    if (!is_control(c)) return 1;
    return c < 0x100 ? 4 : 6;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Ref escape_name(PyObject* text) {
    if (capi::unicode_ready(text) < 0) return {};
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t size = 0;
    bool control = false;
    Py_UCS4 widest = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        size += escaped_width(c);
        if (is_control(c))
            control = true;
        else if (c > widest)
            widest = c;  // only the characters kept decide the result's kind
    }
    // Without a control character the same string is returned, so backslashes are doubled only in
    // names that also contain one.
    if (!control) return Ref::borrow(text);
    // Escapes are ASCII.
    Ref out = Ref::steal(PyUnicode_New(size, widest < 0x80 ? 0x7f : widest));
    if (!out) return {};
    const int out_kind = PyUnicode_KIND(out.get());
    void* out_data = PyUnicode_DATA(out.get());
    Py_ssize_t at = 0;
    auto put = [&](Py_UCS4 c) { PyUnicode_WRITE(out_kind, out_data, at++, c); };
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\\') {
            put('\\');
            put('\\');
        } else if (c == '\t' || c == '\n' || c == '\r') {
            put('\\');
            put(c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
        } else if (!is_control(c)) {
            put(c);
        } else if (c < 0x100) {
            put('\\');
            put('x');
            put(kHex[c >> 4]);
            put(kHex[c & 0xf]);
        } else {
            put('\\');
            put('u');
            // Writes four hex digits from the highest down: 0x2028 gives 2, 0, 2, 8.
            for (int shift = 12; shift >= 0; shift -= 4) put(kHex[(c >> shift) & 0xf]);
        }
    }
    return out;
}

}  // namespace dv
