// Python to Java on seeded random dicts. Each case is generated as a small
// description, built into Python objects with the C API, converted, and
// compared with the Java value that the model of the conversion table
// (py2j_model.h) gives for those objects.
// KEZPY_TEST_SEED replaces the fixed seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/jvm_test.h"
#include "../support/py2j_model.h"
#include "../support/py_owned.h"
#include "../support/python.h"
#include "../support/random_source.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::main_global;
using kezpy_test::py_owned;
using kezpy_test::random_source;

constexpr std::uint64_t default_seed = 20240611;
constexpr int case_count = 300;
// make_chain picks from four below this to two above it, 252 to 258 levels, so that both sides of
// the bound occur.
constexpr int depth_bound = 256;  // chains are generated around the nesting bound

enum class kind { boolean, integer, big_integer, real, text, none, list, tuple, set, bytes, dict };
// `text` has to stay first: make_dict casts 1 to 4 to this type to pick a key that is not text.
enum class key_kind { text, integer, none, tuple, real };

// `value` holds a vector of entries and `entry` holds a value, so one of them must be declared
// first. A vector member accepts the incomplete type as long as it is completed before the vector
// is used.
struct entry;

// Describes one Python object without creating it. `what` decides which of the other fields are
// read; those of other kinds keep their defaults and are ignored.
struct value {
    kind what = kind::none;
    bool subclass = false;  // an instance of a subclass of int, float, str, list or dict
    // An integer's value, or 0 or 1 for a boolean.
    std::int64_t number = 0;
    std::string digits;  // big_integer: its decimal digits
    double real = 0;
    std::u32string text;
    std::vector<value> items;  // list, tuple, set
    std::vector<entry> entries;
};

// `key_text` and `key_subclass` are read for text keys only; python_key gives every other kind of
// key a fixed value. Entries may repeat a key, as in a series of assignments.
struct entry {
    key_kind key = key_kind::text;
    bool key_subclass = false;
    std::u32string key_text;
    value v;
};

// ---- generation

class generator {
public:
    // Keeps a reference, so the random source must outlive the generator.
    explicit generator(random_source &random) : random_(random) {}

    // A top-level dict. Every value without a Java form comes with the
    // case's own odds, so that some cases have none and others several.
    value make_case() {
        static const unsigned odds[] = {0, 0, 1, 3, 10};
        // Chosen before anything is built, as hostile() reads it at every key and value. Two of
        // the five table entries are 0, which gives cases without hostile parts.
        odds_ = odds[random_.below(5)];
        if (random_.chance(5)) return make_chain();
        // below(10) can give 0, so the empty top-level dict is among the cases.
        std::size_t count = random_.chance(10) ? random_.between(50, 300) : random_.below(10);
        return make_dict(1, count);
    }

private:
    bool hostile() { return odds_ > 0 && random_.chance(odds_); }

    value make_real() {
        value v;
        v.what = kind::real;
        v.real = random_.any_double();
        v.subclass = random_.chance(3);
        return v;
    }

    value make_dict(int level, std::size_t count) {
        value v;
        v.what = kind::dict;
        v.subclass = random_.chance(3);
        for (std::size_t i = 0; i < count; ++i) {
            entry e;
            if (hostile()) {
                // Skips 0, which is `text`: 1 + (0 to 3) gives integer, none, tuple or real.
                e.key = static_cast<key_kind>(1 + random_.below(4));
            } else if (!v.entries.empty() && random_.chance(5)) {
                // When built, the later value replaces the earlier one under the same key. The
                // entry picked may have a key that is not text; its key_text is then empty, and
                // the new key is the empty string.
                e.key_text = v.entries[random_.below(v.entries.size())].key_text;  // set again
            } else {
                e.key_text = random_.code_points();
            }
            e.key_subclass = random_.chance(3);
            e.v = make_value(level);
            v.entries.push_back(std::move(e));
        }
        return v;
    }

    // A list of floats (`rows` false) or of rows of floats.
    value make_list(bool rows) {
        value v;
        v.what = kind::list;
        v.subclass = random_.chance(3);
        // At least 1, as the empty list is one of make_hostile's cases; make_hostile also relies
        // on this when it picks an element to replace.
        std::size_t count = 1 + random_.below(rows ? 5 : 8);
        for (std::size_t i = 0; i < count; ++i) {
            if (!rows) {
                v.items.push_back(make_real());
                continue;
            }
            value row;
            row.what = kind::list;
            row.subclass = random_.chance(3);
            // `n` is drawn once, in the loop's initializer, and not again on each pass. It can be
            // 0, so empty rows occur inside otherwise ordinary lists.
            for (std::size_t j = 0, n = random_.below(7); j < n; ++j)
                row.items.push_back(make_real());
            v.items.push_back(std::move(row));
        }
        return v;
    }

    // A value with no Java form of its own, or one that spoils a list.
    value make_hostile(int level) {
        value v;
        // Both 6 and 7 reach the default branch, so a spoiled list comes up twice as often as each
        // of the other cases.
        switch (random_.below(8)) {
            case 0:
                v.what = kind::none;
                break;
            case 1:
                v.what = kind::big_integer;
                // One above the largest and one below the smallest 64-bit signed integer: the
                // nearest values that do not fit a Java long.
                v.digits = random_.chance(50) ? "9223372036854775808" : "-9223372036854775809";
                if (random_.chance(30))
                    v.digits = std::string(19 + random_.below(40), '9') + "0";  // 20 digits or more
                break;
            case 2:
                v.what = kind::tuple;
                v.items.push_back(make_real());
                break;
            case 3:
                v.what = kind::set;
                v.items.push_back(make_real());
                break;
            case 4:
                v.what = kind::bytes;
                break;
            case 5:
                v.what = kind::list;
                break;  // empty
            default: {
                // A list with one element swapped for another value: an int
                // among floats, a float among rows, a list inside a row...
                v = make_list(random_.chance(50));
                // May itself be a hostile value, a list or a dict. Some swaps put one float in
                // place of another and spoil nothing; that is fine, as the expected result comes
                // from the model and not from the way the value was made.
                value intruder = random_.chance(50) ? make_value(level + 1) : make_real();
                if (random_.chance(30)) intruder = make_list(false);
                std::size_t at = random_.below(v.items.size());
                // For a non-empty row the swap may go one level deeper and replace an element in
                // the row in place of the row itself.
                if (v.items[at].what == kind::list && !v.items[at].items.empty() &&
                    random_.chance(50))
                    v.items[at].items[random_.below(v.items[at].items.size())] = intruder;
                else
                    v.items[at] = intruder;
                break;
            }
        }
        return v;
    }

    // A value inside a dict of `level`.
    value make_value(int level) {
        if (hostile()) return make_hostile(level);
        value v;
        // Only a draw of 6 makes a nested dict, and from level 5 on the range ends at 5. So the
        // recursion is bounded, and deeper nesting comes from make_chain alone.
        switch (random_.below(level < 5 ? 7 : 6)) {
            case 0:
                v.what = kind::boolean;
                v.number = random_.chance(50);
                break;
            case 1:
                v.what = kind::integer;
                v.subclass = random_.chance(3);
                switch (random_.below(3)) {
                    case 0:
                        v.number = random_.between(-1000, 1000);
                        break;
                    case 1:
                        // Reinterprets 64 random bits, so negative and very large numbers come up
                        // as well as small ones.
                        v.number = static_cast<std::int64_t>(random_.bits());
                        break;
                    default:
                        v.number = random_.chance(50) ? INT64_MIN : INT64_MAX;
                        break;
                }
                break;
            case 2:
                return make_real();
            case 3:
                v.what = kind::text;
                v.subclass = random_.chance(3);
                v.text = random_.code_points();
                break;
            case 4:
                return make_list(false);
            case 5:
                return make_list(true);
            default:
                return make_dict(level + 1, random_.below(6));
        }
        return v;
    }

    // Dicts nested around the depth bound, ending in a float, a flat list, a
    // list of rows, an empty row or an empty dict.
    value make_chain() {
        int levels = static_cast<int>(random_.between(depth_bound - 4, depth_bound + 2));
        value leaf;
        switch (random_.below(5)) {
            case 0:
                leaf = make_real();
                break;
            case 1:
                leaf = make_list(false);
                break;
            case 2:
                leaf = make_list(true);
                break;
            case 3:
                leaf.what = kind::list;
                // Appends a default value and turns it into an empty list, which gives [[]].
                leaf.items.emplace_back();
                leaf.items.back().what = kind::list;
                break;
            default:
                leaf.what = kind::dict;
                break;
        }
        // The innermost dict. A count of 0 makes make_dict return it without entries, with only
        // the subclass choice drawn; the single entry is added by hand.
        value chain = make_dict(levels, 0);
        chain.entries.emplace_back();
        chain.entries.back().key_text = U"leaf";
        chain.entries.back().v = std::move(leaf);
        // Wraps from the inside out. With levels = 256 the dict above is number 256 and the loop
        // adds 255 more, so 256 dicts surround the leaf; a leaf that is an empty dict itself makes
        // 257.
        for (int level = levels - 1; level >= 1; --level) {
            value outer = make_dict(level, 0);
            outer.entries.emplace_back();
            outer.entries.back().key_text = U"d";
            // Moved, as copying would duplicate the whole chain built so far at every level.
            outer.entries.back().v = std::move(chain);
            chain = std::move(outer);
        }
        return chain;
    }

    random_source &random_;
    unsigned odds_ = 0;
};

// ---- Python objects of a description, through the C API

// An instance of the subclass `name` of __main__ made from `base`.
py_owned as_subclass(const char *name, py_owned base) {
    // The call borrows its arguments, and `base` is released when this function returns. The final
    // nullptr ends the argument list.
    return py_owned(PyObject_CallFunctionObjArgs(main_global(name), base.get(), nullptr));
}

py_owned python_text(const std::u32string &points) {
    static_assert(sizeof(char32_t) == sizeof(Py_UCS4), "code points");
    // Passes the code points on directly, without an encoding step that could refuse some of them.
    // The assertion above guards the element size this kind requires.
    return py_owned(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(),
                                              static_cast<Py_ssize_t>(points.size())));
}

py_owned python_key(const entry &e) {
    switch (e.key) {
        case key_kind::text: {
            py_owned text = python_text(e.key_text);
            return e.key_subclass ? as_subclass("SubStr", std::move(text)) : std::move(text);
        }
        case key_kind::integer:
            // Always the same key, so several integer keys in one description leave a single entry
            // in the dict. The tuple and real keys below behave alike.
            return py_owned(PyLong_FromLong(7));
        case key_kind::none:
            // The py_owned returned gives up a reference when it goes, so one has to be taken for
            // it first.
            Py_INCREF(Py_None);
            return py_owned(Py_None);
        case key_kind::tuple:
            return py_owned(Py_BuildValue("(i)", 1));
        case key_kind::real:
            return py_owned(PyFloat_FromDouble(1.5));
    }
    return nullptr;
}

// Builds the object recursively, children before the container takes them in. A subclass instance
// is made from the finished plain object, by calling the class with it.
py_owned python_value(const value &v) {
    switch (v.what) {
        case kind::boolean:
            return py_owned(PyBool_FromLong(static_cast<long>(v.number)));
        case kind::integer: {
            py_owned number(PyLong_FromLongLong(v.number));
            return v.subclass ? as_subclass("SubInt", std::move(number)) : std::move(number);
        }
        case kind::big_integer:
            return py_owned(PyLong_FromString(v.digits.c_str(), nullptr, 10));
        case kind::real: {
            py_owned number(PyFloat_FromDouble(v.real));
            return v.subclass ? as_subclass("SubFloat", std::move(number)) : std::move(number);
        }
        case kind::text: {
            py_owned text = python_text(v.text);
            return v.subclass ? as_subclass("SubStr", std::move(text)) : std::move(text);
        }
        case kind::none:
            Py_INCREF(Py_None);
            return py_owned(Py_None);
        case kind::list: {
            // The new list's slots are NULL until filled. PyList_SET_ITEM takes over the reference
            // it is given, hence release(); keeping ownership as well would free the item twice.
            // The tuple below works the same way.
            py_owned list(PyList_New(static_cast<Py_ssize_t>(v.items.size())));
            for (std::size_t i = 0; i < v.items.size(); ++i)
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                                python_value(v.items[i]).release());
            return v.subclass ? as_subclass("SubList", std::move(list)) : std::move(list);
        }
        case kind::tuple: {
            py_owned tuple(PyTuple_New(static_cast<Py_ssize_t>(v.items.size())));
            for (std::size_t i = 0; i < v.items.size(); ++i)
                PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                                 python_value(v.items[i]).release());
            return tuple;
        }
        case kind::set: {
            py_owned set(PySet_New(nullptr));
            // Unlike the list macro, PySet_Add takes a reference of its own, so the temporary
            // keeps ownership and frees its share at the end of the statement.
            for (const value &item : v.items) PySet_Add(set.get(), python_value(item).get());
            return set;
        }
        case kind::bytes:
            return py_owned(PyBytes_FromString("x"));
        case kind::dict: {
            py_owned dict(PyDict_New());
            // Takes its own references to key and value, so both temporaries are released here. A
            // repeated key overwrites the earlier value but keeps its place in the dict's order.
            for (const entry &e : v.entries)
                PyDict_SetItem(dict.get(), python_key(e).get(), python_value(e.v).get());
            return v.subclass ? as_subclass("SubDict", std::move(dict)) : std::move(dict);
        }
    }
    return nullptr;
}

class PythonToJavaProperties : public kezpy_test::JvmTest {
protected:
    // The base class goes first. The classes are defined in __main__, where as_subclass looks them
    // up by name, so they must exist before a description is built.
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(
            kezpy_test::run_python("class SubInt(int): pass\n"
                                   "class SubFloat(float): pass\n"
                                   "class SubStr(str): pass\n"
                                   "class SubList(list): pass\n"
                                   "class SubDict(dict): pass\n"));
    }
};

// Counts every value, plus one for each key: {'a': [1.0, 2.0]} gives 5, for the dict, the key, the
// list and two floats. Overwritten entries are counted too; the total is only reported.
long node_count(const value &v) {
    long count = 1;
    for (const value &item : v.items) count += node_count(item);
    for (const entry &e : v.entries) count += 1 + node_count(e.v);
    return count;
}

TEST_F(PythonToJavaProperties, RandomDictsGiveTheMapOfTheTable) {
    const std::uint64_t seed = kezpy_test::announced_seed("dict to map", case_count, default_seed);
    RecordProperty("seed", std::to_string(seed));
    random_source random(seed);
    // All cases draw from the one source, so a case depends on those before it. To repeat case 40,
    // run the same seed from case 0.
    generator make(random);
    long nodes = 0;
    int without_form = 0;
    for (int i = 0; i < case_count; ++i) {
        value description = make.make_case();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i));
        py_owned dict = python_value(description);
        ASSERT_TRUE(dict != nullptr && !PyErr_Occurred());
        // Local references made in this pass are freed together by PopLocalFrame; without the
        // frame they would pile up over the 300 cases.
        ASSERT_EQ(env->PushLocalFrame(16), 0);
        jobject expected = kezpy_test::expected_map(env, dict.get());
        // Read after the model has walked the dict, so that only the conversion lies between the
        // two counts.
        Py_ssize_t references = Py_REFCNT(dict.get());
        jobject map = ConvertPydictToJhmap(env, dict.get());
        EXPECT_EQ(Py_REFCNT(dict.get()), references);  // borrowed
        EXPECT_FALSE(PyErr_Occurred());
        // Most JNI calls are not allowed while an exception is pending, and the comparison below
        // makes some, so the test stops here.
        ASSERT_FALSE(env->ExceptionCheck());
        std::string difference = kezpy_test::java_difference(env, map, expected);
        // Ends the life of `expected` and `map`, so the comparison has to come first and keep its
        // result as plain text. Further down `expected` is only compared with null.
        env->PopLocalFrame(nullptr);
        if (!difference.empty()) {
            ADD_FAILURE() << "converted " << kezpy_test::ascii_of(dict.get(), 2000) << "\n"
                          << difference;
            // Stops at the first mismatch, so the output shows one dict with its difference.
            break;
        }
        nodes += node_count(description);
        if (expected == nullptr) ++without_form;
    }
    std::printf("dict to map: %ld values generated, %d dicts without a Java form\n", nodes,
                without_form);
}

}  // namespace
