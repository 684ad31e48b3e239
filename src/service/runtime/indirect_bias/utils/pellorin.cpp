// service.runtime.indirect_bias.utils.pellorin: fairness configuration look-ups, the indirect bias
// decision, validation of stored co-relation information and outcome distributions.
#include "jenks.h"
#include "toolkit.h"

#include <utility>
#include <vector>

namespace pellorin {

using namespace tk;

namespace {

// ClassDef receives this text as the documentation of the class that body() builds, so Python
// callers see it through help(). Its last sentence is a rule that the code below keeps by means of
// op().
const char *const class_doc =
    "Utilities for indirect bias: look-ups in the fairness configuration, the decision whether\n"
    "indirect bias must be processed, validation of stored co-relation information, outcome\n"
    "distributions of co-related attributes and numeric range text. Every operation is a class\n"
    "method and reaches the others through the class it was called on.";

// Number of Jenks classes a numeric column is cut into.
constexpr int kNumClasses = 4;

// Looks the method up on the class that received the call instead of calling the C++ function
// directly, so a Python subclass that replaces one operation also changes the operations built on
// it. The lookup happens at run time: a def_class name and the strings passed here must be changed
// together, or the call raises AttributeError.
py::object op(const py::object &cls, const char *name) { return cls.attr(name); }

// The rows of `frame` that `mask` marks. pandas' nullable columns compare a missing value to a
// missing truth value; such a row is not selected.
py::object rows_where(const py::object &frame, const py::object &mask) {
    // On a mask of plain booleans fillna changes nothing, so one path serves ordinary and nullable
    // columns alike.
    return getitem(frame, mask.attr("fillna")(py::bool_(false)));
}

// The rows of `frame` whose `column` value lies in [bounds[0], bounds[1]].
py::object rows_in_range(const py::object &frame, const py::object &column, const py::object &bounds) {
    // Both ends are inclusive, so a row on a bound shared by two ranges belongs to both: 5 is
    // selected by [1, 5] and by [5, 9]. NaN fails both comparisons and is in no range.
    py::object low = richcompare(getitem(frame, column), getitem(bounds, py::int_(0)), Py_GE);
    py::object high = richcompare(getitem(frame, column), getitem(bounds, py::int_(1)), Py_LE);
    return rows_where(frame, and_(low, high));
}

// The rows of `frame` whose `column` value equals `value`.
py::object rows_equal(const py::object &frame, const py::object &column, const py::object &value) {
    return rows_where(frame, richcompare(getitem(frame, column), value, Py_EQ));
}

// Tests the exact type and not the length. A subclass of list or tuple, or a numpy array, does not
// count as a pair. rows_in_range reads items 0 and 1, so a shorter list fails there and further
// items are ignored.
bool is_pair(const py::object &value) {
    return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr());
}

// The rows of `frame` that a group or bucket selects in `column`. On a column of numbers of any
// width a list or tuple is a range [low, high]: mappings made on one frame are applied to frames
// whose column type differs (int32 in one file, int64 in another). Everything else selects the
// equal values.
py::object rows_of_bucket(const py::object &frame, const py::object &column, const py::object &bucket) {
    // On an int64 column [18, 25] selects the rows from 18 to 25, while the scalar 30 takes the
    // equality path and selects the rows holding exactly 30. That second path is how the
    // distinct-value buckets of get_distinct_attribute_values find their rows.
    if (jenks::holds_numbers(getitem(frame, column).attr("dtype")) && is_pair(bucket))
        return rows_in_range(frame, column, bucket);
    return rows_equal(frame, column, bucket);
}

// ---------------------------------------------------------------------------------------------
// Look-ups (attribute details)

void define_feature_lookups(ClassDef &c) {
    // Reads "features" directly from its first argument, which is why process_indirect_bias passes
    // the "parameters" part and not the whole configuration. A feature without a schema field of
    // its name is left out without an error, and one configured twice is listed twice. The path
    // through the subscription is read without defaults, so a missing key on it raises.
    c.def_class("get_protected_attributes", {"cls", "fairness_config", "subscription"},
                "Names of the configured features whose output schema field has the modelling\n"
                "role \"meta-field\", in the order of \"features\".",
                [](py::object /*cls*/, py::object fairness_config, py::object subscription) -> py::object {
                    py::list protected_attributes;
                    py::object features = getitem(fairness_config, py::str("features"));
                    py::object fields = getitem(
                        getitem(getitem(getitem(subscription, py::str("entity")),
                                        py::str("asset_properties")),
                                py::str("output_data_schema")),
                        py::str("fields"));
                    for (py::handle entry : features) {
                        py::object name = getitem(entry, py::str("feature"));
                        for (py::handle field : fields) {
                            if (!eq(getitem(field, py::str("name")), name)) continue;
                            // Only the first field of that name decides.
                            if (contains(field, py::str("metadata")) &&
                                contains(getitem(field, py::str("metadata")), py::str("modeling_role")) &&
                                eq(getitem(getitem(field, py::str("metadata")), py::str("modeling_role")),
                                   py::str("meta-field")))
                                protected_attributes.append(name);
                            // Leaves the field loop whether or not the role matched. If the first
                            // "age" field has no role and a second one is a "meta-field", "age" is
                            // not reported.
                            break;
                        }
                    }
                    return protected_attributes;
                });

    c.def_class("get_feature_details", {"cls", "attribute", "features"},
                "The first feature entry whose \"feature\" equals the attribute, or None.",
                [](py::object /*cls*/, py::object attribute, py::object features) -> py::object {
                    // Hands back the entry itself and not a copy. process_indirect_bias and
                    // is_protected_attr_config_modified depend on this, because what they write
                    // into the result must land in the configuration. reinterpret_borrow takes a
                    // reference of its own, so the entry outlives the loop variable.
                    for (py::handle entry : features)
                        if (eq(getitem(entry, py::str("feature")), attribute))
                            return py::reinterpret_borrow<py::object>(entry);
                    return py::none();
                });
}

void define_attribute_tests(ClassDef &c) {
    // Relies on the list that process_indirect_bias stores under "parameters". While that list is
    // absent the answer is false for any attribute, even if the schema gives it the protected
    // role.
    c.def_class("is_protected_attribute", {"cls", "fairness_configuration", "fairness_attribute"},
                "Whether the attribute is listed under \"protected_attributes\".",
                [](py::object /*cls*/, py::object fairness_configuration,
                   py::object fairness_attribute) -> py::object {
                    py::object parameters = getitem(fairness_configuration, py::str("parameters"));
                    if (!contains(parameters, py::str("protected_attributes"))) return py::bool_(false);
                    return py::bool_(contains(getitem(parameters, py::str("protected_attributes")),
                                              fairness_attribute));
                });

    c.def_class("co_related_attributes_exist", {"cls", "fairness_configuration", "fairness_attribute"},
                "Whether the attribute's feature entry holds a non-empty \"correlated_attributes\".",
                [](py::object cls, py::object fairness_configuration,
                   py::object fairness_attribute) -> py::object {
                    // Missing "parameters" or "features" raises, whereas a missing entry, a
                    // missing "correlated_attributes" key and an empty list all end in false. The
                    // key's value must have a length, so a stored None raises in the last step.
                    py::object features =
                        getitem(getitem(fairness_configuration, py::str("parameters")), py::str("features"));
                    py::object entry = op(cls, "get_feature_details")(fairness_attribute, features);
                    if (entry.is_none()) return py::bool_(false);
                    if (!contains(entry, py::str("correlated_attributes"))) return py::bool_(false);
                    return py::bool_(py::len(getitem(entry, py::str("correlated_attributes"))) > 0);
                });

    c.def_class("skip_perturbation", {"cls", "fairness_configuration", "fairness_attribute"},
                "Whether perturbation can be skipped: the attribute is protected and has no\n"
                "co-related attributes.",
                [](py::object cls, py::object fairness_configuration,
                   py::object fairness_attribute) -> py::object {
                    // The protection test comes first, so for an unprotected attribute the answer
                    // is false and its feature entry is not looked at. A protected attribute with
                    // an empty co-related list gives true, and one with a single record gives
                    // false.
                    if (!truth(op(cls, "is_protected_attribute")(fairness_configuration, fairness_attribute)))
                        return py::bool_(false);
                    return py::bool_(!truth(
                        op(cls, "co_related_attributes_exist")(fairness_configuration, fairness_attribute)));
                });
}

// ---------------------------------------------------------------------------------------------
// Protected-attribute configuration change

void define_config_modified(ClassDef &c) {
    // Runs the cheap tests first: presence of the stored list, its length, its names, then the
    // groups of each attribute. Both configurations must hold "features" at their top level. The
    // call also writes: it can remove a key from existing_config and add keys to entries of
    // new_config, so callers must not treat it as a pure comparison.
    c.def_class(
        "is_protected_attr_config_modified", {"cls", "existing_config", "new_config", "protected_attributes"},
        "Whether the protected attributes or their majority/minority groups changed. The new\n"
        "entries of unchanged attributes receive every stored key they lack; with no protected\n"
        "attribute left, the stored \"protected_attributes\" is removed.",
        [](py::object cls, py::object existing_config, py::object new_config,
           py::object protected_attributes) -> py::object {
            const py::str stored_key("protected_attributes");
            if (protected_attributes.is_none() || py::len(protected_attributes) == 0) {
                // The key is removed although the result is false, so a caller that saves the
                // configuration only on true would miss this change.
                if (contains(existing_config, stored_key)) existing_config.attr("__delitem__")(stored_key);
                return py::bool_(false);
            }
            if (!contains(existing_config, stored_key)) return py::bool_(true);

            py::object stored = getitem(existing_config, stored_key);
            const size_t stored_len = py::len(stored);
            // The lengths are compared before the sets because a set drops duplicates: ["a", "a",
            // "b"] and ["a", "b"] form equal sets but have lengths 3 and 2. A mere change of
            // order, such as ["b", "a"] against ["a", "b"], passes both tests.
            if (stored_len != py::len(protected_attributes)) return py::bool_(true);
            py::object stored_names = builtin("set")(stored);
            if (ne(stored_names, builtin("set")(protected_attributes))) return py::bool_(true);

            for (py::handle name : protected_attributes) {
                py::object existing_entry =
                    op(cls, "get_feature_details")(name, getitem(existing_config, py::str("features")));
                // get_feature_details gives None for a name without an entry, and reading a group
                // from None raises. Every protected attribute that reaches this loop therefore
                // needs an entry in both configurations, with both "majority" and "minority".
                py::object new_entry =
                    op(cls, "get_feature_details")(name, getitem(new_config, py::str("features")));
                for (const char *key : {"majority", "minority"}) {
                    // Groups are compared as whole lists, so order counts: [[1, 5], [6, 9]] and
                    // [[6, 9], [1, 5]] are a modification. Keys are copied attribute by attribute,
                    // so when a later attribute differs, the new entries of the earlier ones have
                    // already been filled.
                    py::object new_groups = getitem(new_entry, py::str(key));
                    if (ne(new_groups, getitem(existing_entry, py::str(key)))) return py::bool_(true);
                }
                // The stored objects themselves, so earlier results carry over unchanged.
                for (py::handle key : existing_entry)
                    if (!contains(new_entry, key)) setitem(new_entry, key, getitem(existing_entry, key));
            }
            return py::bool_(false);
        });
}

// ---------------------------------------------------------------------------------------------
// Range text

void define_formatted_range(ClassDef &c) {
    // [18, 25] becomes "18-25" and [-5, -1] becomes "-5--1". get_numerical_range is the inverse
    // and has to cope with the additional signs, so the two must keep the same separator.
    c.def_class("get_formatted_range", {"cls", "range"}, "The range text \"{0}-{1}\" of a range.",
                [](py::object /*cls*/, py::object range) -> py::object {
                    py::str low = str(getitem(range, py::int_(0)));
                    py::str high = str(getitem(range, py::int_(1)));
                    return format("{0}-{1}", low, high);
                });
}

void define_numeric_text(ClassDef &c) {
    c.def_class(
        "get_numerical_range", {"cls", "range_str"}, "The range [low, high] read from a range text.",
        [](py::object cls, py::object range_str) -> py::object {
            py::str text = str(range_str);
            py::object low_text, high_text;
            // Text with at most one "-" skips the scan and is split plainly further down, as in
            // "18-25". More than one means that a dash may be a sign, so the separator has to be
            // searched for.
            if (py::int_(text.attr("count")("-")).cast<py::ssize_t>() > 1) {
                // A negative bound or an exponent writes more than one "-": the separator is the
                // first "-" that follows a bound's text and is no exponent sign.
                py::ssize_t pos = py::int_(text.attr("find")("-")).cast<py::ssize_t>();
                // In "-5--1" the dash at 0 has no text before it and is a sign; the dash at 2
                // follows "-5" and separates, giving -5 and -1. In "1e-05-0.5" the dash at 2
                // follows "e" and is skipped, and the one at 5 separates "1e-05" from "0.5".
                while (pos >= 0) {
                    // The rstrip makes leading blanks count as no text. In " -5-3" the first dash
                    // is preceded by a blank alone, so it is still taken as a sign and the next
                    // dash becomes the separator.
                    py::object before = getitem(text, py::slice({}, pos, {})).attr("rstrip")();
                    if (py::len(before) > 0 && !contains(py::str("eE"), getitem(before, py::int_(-1))))
                        break;
                    pos = py::int_(text.attr("find")("-", pos + 1)).cast<py::ssize_t>();
                }
                // pos is -1 when no dash qualifies, as in "-1e-5". low_text then stays a null
                // object, which the test on it below reads as "not found", and the plain split
                // takes over. Its first part is empty here, so the float conversion raises
                // ValueError.
                if (pos >= 0) {
                    low_text = getitem(text, py::slice({}, pos, {}));
                    high_text = getitem(text, py::slice(pos + 1, {}, {}));
                }
            }
            py::object convert = op(cls, "get_numeric_value");
            py::list result;
            if (low_text) {
                result.append(convert(low_text.attr("strip")()));
                result.append(convert(high_text.attr("strip")()));
            } else {
                // A text without any "-", such as "5", has one part: that part is converted and
                // the look-up of the second raises IndexError. Blanks around the separator are
                // stripped, so "18 - 25" gives [18, 25].
                py::object range_values = text.attr("split")("-");
                // The low part is converted before the high part is looked up.
                result.append(convert(getitem(range_values, py::int_(0)).attr("strip")()));
                result.append(convert(getitem(range_values, py::int_(1)).attr("strip")()));
            }
            return result;
        });

    c.def_class("get_numeric_value", {"cls", "value"},
                "The number of a text or number: an int when it is integral, else a float.",
                [](py::object /*cls*/, py::object value) -> py::object {
                    // "25.0" gives the int 25 and "2.5" the float 2.5. Infinity and NaN are not
                    // integral and stay floats, which keeps int() from raising on them. Every
                    // value passes through a double, so integers beyond 2**53 may be rounded.
                    py::object float_value = call(builtin("float"), value);
                    if (truth(call_method(float_value, "is_integer"))) return call(builtin("int"), float_value);
                    return float_value;
                });
}

// ---------------------------------------------------------------------------------------------
// Outcome distributions

void define_distribution(ClassDef &c) {
    // Works in four steps: convert the group to the column's kind, select its rows, find the
    // group's stored correlations, then count labels per bucket of each co-related attribute. The
    // result maps an attribute name to a list of records. It is an empty dict when the group has
    // no rows, the feature has no entry or mapping, or the group has no stored record.
    c.def_class(
        "compute_correlated_attr_distribution",
        {"cls", "data", "fairness_configuration", "inputs", "fairness_attribute", "maj_min",
         {"is_majority", py::bool_(false)}},
        "For one majority (is_majority true) or minority group, how the group's rows in each bucket\n"
        "of each co-related attribute divide over the favourable and unfavourable labels.",
        [](py::object cls, py::object data, py::object fairness_configuration, py::object inputs,
           py::object fairness_attribute, py::object maj_min, py::object is_majority) -> py::object {
            py::object class_label = getitem(inputs, py::str("class_label"));
            py::object fav_class = getitem(inputs, py::str("favourable_class"));
            py::object unfav_class = getitem(inputs, py::str("unfavourable_class"));

            py::object protected_dtype = getitem(data, fairness_attribute).attr("dtype");
            const bool is_categorical = eq(protected_dtype, py::str("object"));
            const bool is_boolean = eq(protected_dtype, py::str("bool"));

            // Groups arrive as stored, possibly as text; convert them to the column's kind.
            if (is_categorical) {
                // From here on the group is text, both for selecting rows and for finding its
                // stored record: a group given as 1 becomes "1" and matches a "feature_value" of
                // "1", not of 1.
                maj_min = str(maj_min);
            } else if (is_boolean) {
                // Only these two exact texts are converted. A group that is already a boolean, or
                // any other value, goes on unchanged.
                if (eq(maj_min, py::str("True")))
                    maj_min = py::bool_(true);
                else if (eq(maj_min, py::str("False")))
                    maj_min = py::bool_(false);
            } else if (PyUnicode_CheckExact(maj_min.ptr())) {
                // A category column of words stores groups such as "male" or "a b", which are no
                // literals: those stay the text itself.
                try {
                    // Turns "[18, 25]" into a list, which rows_of_bucket treats as a range on a
                    // column of numbers, and "30" into the int 30, which it matches by equality.
                    maj_min = G("ast").attr("literal_eval")(maj_min);
                } catch (py::error_already_set &e) {
                    // "male" raises ValueError and "a b" SyntaxError. In both cases the assignment
                    // did not take place, so maj_min still holds the text. Other exceptions are
                    // passed on to the caller.
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError)) throw;
                }
            }

            py::object df = rows_of_bucket(data, fairness_attribute, maj_min);
            // Besides ending early, this keeps group_rows below at 1 or more, so the share can be
            // divided by it.
            if (py::len(df) == 0) return py::dict();

            py::object feature_details = op(cls, "get_feature_details")(
                fairness_attribute,
                getitem(getitem(fairness_configuration, py::str("parameters")), py::str("features")));
            py::dict correlated_attribute_distribution;
            py::str maj_min_key(truth(is_majority) ? "correlated_majority" : "correlated_minority");
            if (feature_details.is_none() || !contains(feature_details, maj_min_key))
                return correlated_attribute_distribution;

            // The look-up uses the converted group, so the stored "feature_value" must equal that
            // form. The text "[18, 25]" was read as a list and finds a record holding [18, 25],
            // but not one holding the tuple (18, 25).
            py::object correlations = op(cls, "get_correlations_for_maj_min_group")(
                getitem(feature_details, maj_min_key), maj_min);
            // A group without a stored record has nothing to report.
            if (correlations.is_none()) return correlated_attribute_distribution;

            const size_t group_rows = py::len(df);
            for (py::handle correlation : correlations) {
                py::list attr_distribution;
                py::object attribute = correlation.attr("get")("feature");
                py::object values = correlation.attr("get")("values");
                // Without stored values the buckets are cut from the rows of this group alone, not
                // from all the data. They come back in the stored {"feature_value": bucket} shape,
                // so the loop below handles both sources.
                if (values.is_none() || py::len(values) == 0)
                    values = op(cls, "get_distinct_attribute_values")(df, attribute);
                for (py::handle value : values) {
                    py::object attr_value = value.attr("get")("feature_value");
                    py::object df_attr = rows_of_bucket(df, attribute, attr_value);
                    if (py::len(df_attr) == 0) continue;

                    // The share is taken of the group's rows and rounded before it is scaled: 10
                    // of 30 rows give 0.33 and then 33.0. A very small bucket, such as 1 row of
                    // 300, rounds to 0.0 but still gets its records.
                    py::object share = builtin("round")(
                        truediv(py::int_(py::len(df_attr)), py::int_(group_rows)), py::int_(2));
                    py::object total_rows_percent = mul(share, py::int_(100));

                    auto add_records = [&](const py::object &labels, bool is_favourable) {
                        // Both class lists are iterated, so they must be lists of labels even for
                        // a single label. Within a bucket the favourable records come before the
                        // unfavourable ones.
                        for (py::handle label : labels) {
                            py::object record = op(cls, "get_attr_value_disribution")(
                                df_attr, attr_value, label, class_label, py::bool_(is_favourable),
                                total_rows_percent);
                            if (!record.is_none()) attr_distribution.append(record);
                        }
                    };
                    add_records(fav_class, true);
                    add_records(unfav_class, false);
                }
                // Stored even when the list is empty, so a co-related attribute whose buckets
                // match no row still appears in the result. If a feature occurs twice in the
                // correlations, the later list replaces the earlier.
                setitem(correlated_attribute_distribution, attribute, attr_distribution);
            }
            return correlated_attribute_distribution;
        });

    // compute_correlated_attr_distribution finds this method by the name as spelled here, so both
    // places must change together. "count" belongs to the label while the percentage belongs to
    // the whole bucket: a bucket with 10 of 40 group rows, 7 of them labelled "yes", gives a count
    // of 7 beside 25.0.
    c.def_class("get_attr_value_disribution",
                {"cls", "df", "attr_value", "label", "label_column", "is_favourable", "total_rows_percent"},
                "The distribution record of one label in one bucket's rows, or None when no row\n"
                "carries the label.",
                [](py::object /*cls*/, py::object df, py::object attr_value, py::object label,
                   py::object label_column, py::object is_favourable,
                   py::object total_rows_percent) -> py::object {
                    // A list is a range on any label column; on a column of numbers a tuple is too.
                    py::object rows = PyList_CheckExact(label.ptr())
                                          ? rows_in_range(df, label_column, label)
                                          : rows_of_bucket(df, label_column, label);
                    // The caller drops None, so a record in the result has a count of at least 1,
                    // and a label missing from a bucket has no record instead of a zero.
                    if (py::len(rows) == 0) return py::none();
                    py::dict record;
                    record["correlated_feature_value"] = attr_value;
                    record["count"] = py::int_(py::len(rows));
                    record["label"] = label;
                    record["total_rows_percent"] = total_rows_percent;
                    record["is_favourable"] = is_favourable;
                    return record;
                });
}

// ---------------------------------------------------------------------------------------------
// Indirect bias decision and validation of stored co-relation information

void define_decision(ClassDef &c) {
    // Has side effects besides its answer: it stores the protected names under "parameters" and
    // sets a mark in their feature entries. A true result from the forcing parameter comes before
    // either of these writes.
    c.def_class(
        "process_indirect_bias", {"cls", "fairness_config", "subscription"},
        "Whether indirect bias must be processed: forced by the parameters, or a protected\n"
        "attribute lacks valid co-relation information. Records the protected attributes and\n"
        "marks their feature entries.",
        [](py::object cls, py::object fairness_config, py::object subscription) -> py::object {
            py::object parameters = getitem(fairness_config, py::str("parameters"));
            const py::str force_key("process_indirect_bias");
            // The value is compared as lower-case text, so the boolean True and the texts "true"
            // and "TRUE" all force processing. Anything else, including 1, falls through to the
            // real checks.
            if (contains(parameters, force_key) &&
                eq(str(getitem(parameters, force_key)).attr("lower")(), py::str("true")))
                return py::bool_(true);

            py::object protected_attributes = op(cls, "get_protected_attributes")(parameters, subscription);
            if (protected_attributes.is_none() || !(py::len(protected_attributes) > 0)) return py::bool_(false);

            // Written before the loop, so the list is in place for is_protected_attribute even
            // when the first attribute ends the call.
            setitem(parameters, py::str("protected_attributes"), protected_attributes);
            for (py::handle name : protected_attributes) {
                py::object entry =
                    op(cls, "get_feature_details")(name, getitem(parameters, py::str("features")));
                // The entry is found because the names were taken from this same "features" list.
                // Writing to it changes the configuration itself.
                setitem(entry, py::str("is_protected_attribute"), py::bool_(true));
                // The first attribute without valid information settles the answer, so entries of
                // attributes after it are not marked by this call.
                if (!truth(op(cls, "does_correlation_information_exist")(entry))) return py::bool_(true);
            }
            return py::bool_(false);
        });

    c.def_class(
        "does_correlation_information_exist", {"cls", "attribute_details"},
        "Whether the feature entry holds valid co-relation records and, when there are any,\n"
        "majority and minority mappings consistent with its groups.",
        [](py::object cls, py::object attribute_details) -> py::object {
            // A missing key gives None, which validate_correlated_attributes rejects. Missing
            // information and an empty list are therefore different cases: the first fails and the
            // second passes just below.
            py::object correlated_attributes = attribute_details.attr("get")("correlated_attributes");
            if (!truth(op(cls, "validate_correlated_attributes")(correlated_attributes)))
                return py::bool_(false);
            // An empty list is complete information, namely that nothing is co-related, and there
            // are no mappings to check. Without this return the entry would also need group
            // mappings to be accepted.
            if (py::len(correlated_attributes) == 0) return py::bool_(true);
            for (auto side : {std::make_pair("correlated_majority", "majority"),
                              std::make_pair("correlated_minority", "minority")}) {
                py::object mapping = attribute_details.attr("get")(side.first);
                py::object groups = attribute_details.attr("get")(side.second);
                if (!truth(op(cls, "validate_maj_min_mapping")(mapping, groups, correlated_attributes)))
                    return py::bool_(false);
            }
            return py::bool_(true);
        });

    c.def_class("validate_correlated_attributes", {"cls", "correlated_attributes"},
                "Whether every co-relation record is a dict with a \"correlation_value\".",
                [](py::object /*cls*/, py::object correlated_attributes) -> py::object {
                    if (correlated_attributes.is_none()) return py::bool_(false);
                    for (py::handle record : correlated_attributes) {
                        // The check is for a plain dict, so an instance of a dict subclass is
                        // refused as well. An empty list passes, since no record fails.
                        if (!PyDict_CheckExact(record.ptr())) return py::bool_(false);
                        // Only a missing or None value is refused; a coefficient of 0 is valid.
                        if (record.attr("get")("correlation_value").is_none()) return py::bool_(false);
                    }
                    return py::bool_(true);
                });

    c.def_class(
        "validate_maj_min_mapping", {"cls", "correlated_maj_min", "maj_min", "correlated_attributes"},
        "Whether every group has a stored record that maps each co-related attribute.",
        [](py::object cls, py::object correlated_maj_min, py::object maj_min,
           py::object correlated_attributes) -> py::object {
            if (correlated_maj_min.is_none()) return py::bool_(false);
            const size_t records = py::len(correlated_maj_min);
            // Stored mappings without groups to match them cannot be valid.
            if (maj_min.is_none()) return py::bool_(false);
            // Equal counts rule out leftover records for groups that no longer exist, and the loop
            // below then requires a record for each group. When both are empty the loop does not
            // run and the mapping is valid.
            if (records != py::len(maj_min)) return py::bool_(false);
            for (py::handle group : maj_min) {
                bool mapping_exists = false;
                py::object correlations = op(cls, "get_correlations_for_maj_min_group")(correlated_maj_min, group);
                // The correlations must have as many items as there are co-related attributes, so
                // a mapping to an additional attribute is refused even when all the expected ones
                // are present.
                if (!correlations.is_none() && py::len(correlations) == py::len(correlated_attributes)) {
                    size_t attr_mapping_count = 0;
                    for (py::handle correlated : correlated_attributes) {
                        for (py::handle attr_mapping : correlations) {
                            if (eq(correlated.attr("get")("feature"), attr_mapping.attr("get")("feature"))) {
                                ++attr_mapping_count;
                                // Counts each co-related attribute at most once. For attributes a
                                // and b with the mappings a and a, the count is 1 and the record
                                // is refused; without this break the duplicate would make it 2 and
                                // hide that b is missing.
                                break;
                            }
                        }
                    }
                    if (attr_mapping_count == py::len(correlated_attributes)) mapping_exists = true;
                }
                if (!mapping_exists) return py::bool_(false);
            }
            return py::bool_(true);
        });

    c.def_class("get_correlations_for_maj_min_group", {"cls", "correlated_maj_min", "maj_min_group"},
                "The \"correlations\" of the first record whose \"feature_value\" equals the group,\n"
                "or None.",
                [](py::object /*cls*/, py::object correlated_maj_min, py::object maj_min_group) -> py::object {
                    // validate_maj_min_mapping has already excluded None, but
                    // compute_correlated_attr_distribution passes on whatever its key holds, so
                    // the check is needed here.
                    if (correlated_maj_min.is_none()) return py::none();
                    // Python equality decides: [18, 25] matches [18.0, 25.0] but not the tuple
                    // (18, 25) or the text "[18, 25]". A matching record that has no
                    // "correlations" gives None, which callers cannot tell from a group without a
                    // record.
                    for (py::handle correlation_map : correlated_maj_min)
                        if (eq(maj_min_group, correlation_map.attr("get")("feature_value")))
                            return correlation_map.attr("get")("correlations");
                    return py::none();
                });
}

// ---------------------------------------------------------------------------------------------
// Value buckets

void define_distinct_values(ClassDef &c) {
    c.def_class(
        "get_distinct_attribute_values", {"cls", "df", "attribute"},
        "Value buckets of a column: Jenks ranges of a numeric column with enough rows, else its\n"
        "distinct values; each as {\"feature_value\": bucket}.",
        [](py::object /*cls*/, py::object df, py::object attribute) -> py::object {
            py::list attribute_values;
            py::object values;
            py::object column = getitem(df, attribute);
            py::object dtype = column.attr("dtype");
            std::optional<py::list> ranges;
            if (jenks::is_numeric(dtype) && py::len(df) > static_cast<size_t>(kNumClasses)) {
                // By position and without missing values: the library indexes its input by
                // position labels and refuses NaN, and a missing value lies in no range anyway.
                // What is left must still be more values than classes, and a cut the library
                // would crash on is no cut either.
                py::object cut = column.attr("dropna")().attr("to_numpy")();
                // The row count is tested again because missing values are gone: 6 rows with 3
                // missing pass the first test but leave 3 values for 4 classes. ranges then stays
                // empty and the distinct values are used.
                if (py::len(cut) > static_cast<size_t>(kNumClasses))
                    ranges = jenks::ranges(cut, py::int_(kNumClasses));
            }
            if (ranges) {
                // int64 columns get integer bounds; other numeric columns get floats rounded to
                // two decimals, so 1.234 to 5.678 becomes [1.23, 5.68]. The conversions leave
                // plain Python numbers in the buckets.
                const bool whole = jenks::is_int64(dtype);
                py::list buckets;
                for (py::handle range : *ranges) {
                    py::object range_start = getitem(range, py::int_(0)), range_end = getitem(range, py::int_(1));
                    // Must be a plain list, because rows_of_bucket recognises a range by the exact
                    // type list or tuple.
                    py::list bucket;
                    if (whole) {
                        bucket.append(builtin("int")(range_start));
                        bucket.append(builtin("int")(range_end));
                    } else {
                        bucket.append(builtin("round")(builtin("float")(range_start), py::int_(2)));
                        bucket.append(builtin("round")(builtin("float")(range_end), py::int_(2)));
                    }
                    buckets.append(bucket);
                }
                values = buckets;
            } else {
                // The values come in order of first appearance and include a missing value if the
                // column has one. Such a bucket equals no row, so
                // compute_correlated_attr_distribution skips it as empty.
                values = column.attr("unique")();
            }
            for (py::handle item : values) {
                py::dict record;
                record["feature_value"] = item;
                attribute_values.append(record);
            }
            return attribute_values;
        });
}

// The import of ast has to stay: compute_correlated_attr_distribution fetches that module by name
// through G when it converts a group.
void body() {
    import("ast");
    import("jenkspy");
    import_as("numpy", "np");

    // The class has no bases. Its methods look each other up when they are called, so the order of
    // the define_ calls does not affect how they work together, but all of them must come before
    // create().
    ClassDef c("IndirectBiasUtil", py::tuple(), class_doc);
    define_feature_lookups(c);
    define_config_modified(c);
    define_formatted_range(c);
    define_attribute_tests(c);
    define_distribution(c);
    define_numeric_text(c);
    define_decision(c);
    define_distinct_values(c);
    c.create();
}

}  // namespace
}  // namespace pellorin

TK_MODULE(pellorin, "service.runtime.indirect_bias.utils.pellorin", pellorin::body)
