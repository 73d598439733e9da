// listing.estimate.cost for each of a list of texts. The text splits into the
// same runs as estimate's regular expression splits it: an escaped byte
// (\xhh), a word ([A-Z]?[a-z]+), capitals ([A-Z]+ up to a capitalised word),
// digits, a run of other ASCII characters but the backslash (each costed on its
// own, spaces by the length of their run), and any other character on its own
// (a backslash; outside ASCII, by its UTF-8 bytes). A word's, capitals' and
// digits' weights depend on the character before the run (the text's start
// counts as a newline), told as str.isdigit and str.isalpha tell it.
#include "listing_scan/line_costs.hpp"

#include <cstdint>

#include "common/ref.hpp"

namespace dv {
namespace {

// The weights' layout, as listing.estimate._native_weights lays them out: six
// tables of words and capitals (by what comes before: nothing special, a
// space, a digit), then two of digits (after a letter or not), each its
// weights by length from 1 to the top class and then the slope past it; the
// spaces (a run of 1, of 2, and each one more); the 128 ASCII characters on
// their own; the characters outside ASCII by their UTF-8 bytes (2, 3, 4); an
// escaped byte.
constexpr int kWordTop = 12, kDigitTop = 6;
constexpr int kWord = 0;  // word, word after a space, word after a digit
constexpr int kCaps = 3;  // the same for capitals
constexpr int kWordTables = 6, kWordTable = kWordTop + 1;
constexpr int kDigits = kWordTables * kWordTable;  // digits, digits after a letter
constexpr int kDigitTable = kDigitTop + 1;
constexpr int kSpaces = kDigits + 2 * kDigitTable;
constexpr int kChars = kSpaces + 3;
constexpr int kWide = kChars + 128;
constexpr int kEscape = kWide + 3;
static_assert(kEscape + 1 == kEstimateWeights, "the layout of listing.estimate._native_weights");

struct Text {
    int kind;
    const void* data;
    Py_ssize_t length;

    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

struct Chars {
    const Py_UCS4* data;
    Py_ssize_t length;

    Py_UCS4 at(Py_ssize_t i) const { return data[i]; }
};

bool lower(Py_UCS4 c) {
    return c >= 'a' && c <= 'z';
}
bool upper(Py_UCS4 c) {
    return c >= 'A' && c <= 'Z';
}
bool digit(Py_UCS4 c) {
    return c >= '0' && c <= '9';
}
bool hex_digit(Py_UCS4 c) {
    return digit(c) || (c >= 'a' && c <= 'f');
}
// The ASCII characters that run together (estimate's fifth group).
bool other_ascii(Py_UCS4 c) {
    return c < 0x80 && !lower(c) && !upper(c) && !digit(c) && c != '\\';
}

long long by_length(const long long* table, int top, Py_ssize_t length) {
    if (length <= top) return table[length - 1];
    return table[top - 1] + (length - top) * table[top];
}

template <class T>
long long cost_of(const T& text, const long long* w) {
    long long total = 0;
    Py_ssize_t i = 0, n = text.length;
    while (i < n) {
        Py_UCS4 c = text.at(i);
        if (c == '\\' && i + 3 < n && text.at(i + 1) == 'x' && hex_digit(text.at(i + 2)) &&
            hex_digit(text.at(i + 3))) {
            total += w[kEscape];
            i += 4;
            continue;
        }
        Py_UCS4 before = i ? text.at(i - 1) : '\n';
        if (lower(c) || upper(c)) {
            Py_ssize_t end = i + 1;
            int table;
            if (lower(c) || (end < n && lower(text.at(end)))) {  // a word
                while (end < n && lower(text.at(end))) end++;
                table = kWord;
            } else {  // capitals, up to a capitalised word
                while (end < n && upper(text.at(end))) end++;
                if (end < n && lower(text.at(end))) end--;  // two or more: a word follows
                table = kCaps;
            }
            table += before == ' ' ? 1 : Py_UNICODE_ISDIGIT(before) ? 2 : 0;
            total += by_length(w + table * kWordTable, kWordTop, end - i);
            i = end;
        } else if (digit(c)) {
            Py_ssize_t end = i + 1;
            while (end < n && digit(text.at(end))) end++;
            int table = Py_UNICODE_ISALPHA(before) ? 1 : 0;
            total += by_length(w + kDigits + table * kDigitTable, kDigitTop, end - i);
            i = end;
        } else if (other_ascii(c)) {
            while (i < n && other_ascii(c = text.at(i))) {
                if (c == ' ') {
                    Py_ssize_t end = i + 1;
                    while (end < n && text.at(end) == ' ') end++;
                    total +=
                        end - i == 1 ? w[kSpaces] : w[kSpaces + 1] + (end - i - 2) * w[kSpaces + 2];
                    i = end;
                } else {
                    total += w[kChars + c];
                    i++;
                }
            }
        } else if (c == '\\') {
            total += w[kChars + c];
            i++;
        } else {  // outside ASCII: its UTF-8 bytes, a lone surrogate's as surrogatepass writes it
            total += w[kWide + (c < 0x800 ? 0 : c < 0x10000 ? 1 : 2)];
            i++;
        }
    }
    return total;
}

}  // namespace

bool read_estimate_weights(PyObject* weights, EstimateWeights& out) {
    if (!PyTuple_Check(weights) || PyTuple_GET_SIZE(weights) != kEstimateWeights) {
        PyErr_Format(PyExc_TypeError, "the estimate's weights: a tuple of %d ints",
                     kEstimateWeights);
        return false;
    }
    for (int k = 0; k < kEstimateWeights; k++) {
        out.w[k] = PyLong_AsLongLong(PyTuple_GET_ITEM(weights, k));
        if (out.w[k] == -1 && PyErr_Occurred()) return false;
    }
    return true;
}

long long estimate_cost(PyObject* text, const EstimateWeights& weights) {
    return cost_of(Text{PyUnicode_KIND(text), PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text)},
                   weights.w);
}

long long estimate_cost(const Py_UCS4* chars, Py_ssize_t length, const EstimateWeights& weights) {
    return cost_of(Chars{chars, length}, weights.w);
}

PyObject* listing_line_costs(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "line_costs(texts: list, weights: tuple)");
        return nullptr;
    }
    EstimateWeights weights;
    if (!read_estimate_weights(args[1], weights)) return nullptr;
    PyObject* texts = args[0];
    Ref costs = Ref::steal(PyList_New(0));
    if (!costs) return nullptr;
    // texts is read by index each time: nothing below runs Python code, but a list
    // may be another thread's too
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); i++) {
        PyObject* item = PyList_GET_ITEM(texts, i);
        if (!PyUnicode_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "line_costs(): texts must be str");
            return nullptr;
        }
        Ref cost = Ref::steal(PyLong_FromLongLong(estimate_cost(item, weights)));
        if (!cost || PyList_Append(costs.get(), cost.get()) < 0) return nullptr;
    }
    return costs.release();
}

}  // namespace dv
