// service.runtime.indirect_bias.utils.jorvath: carries a protected attribute's majority and
// minority groups over to the columns co-related with it, as weighted category values or as
// weighted numeric ranges from Jenks natural breaks.
#include "jenks.h"
#include "toolkit.h"

namespace jorvath {

using namespace tk;

namespace {

// The texts from here to maj_min_doc are handed to ClassDef and def_class as documentation, so
// they exist at run time. The steps and limits they quote, such as the first 10 shares and the 4
// decimals, are repeated by hand from the code below and have to change with it.
const char *const class_doc =
    "Class for utility methods related to computing the indirect majority/minority of co-related "
    "attributes using the majority/minority of the protected attribute";

// This text and numerical_doc describe one shared body in define_mapper, which differs between the
// two only in how a group selects its rows. A change to that body therefore usually touches both
// texts.
const char *const categorical_doc =
    "Majority/minority records of the co-related attributes for a categorical protected attribute.\n"
    "\n"
    "Steps:\n"
    "    1. Select the protected column followed by the co-related columns from the dataset.\n"
    "    2. For each majority group, take the rows whose protected value equals the group, map them\n"
    "       onto the co-related columns and make the group's record.\n"
    "    3. The same for each minority group.\n"
    "    4. Return the pair (majority records, minority records).\n";

const char *const numerical_doc =
    "Majority/minority records of the co-related attributes for a numerical protected attribute.\n"
    "\n"
    "Steps:\n"
    "    1. Select the protected column followed by the co-related columns from the dataset.\n"
    "    2. For each majority group [low, high], take the rows whose protected value lies between\n"
    "       low and high, both included, map them onto the co-related columns and make the group's\n"
    "       record.\n"
    "    3. The same for each minority group.\n"
    "    4. Return the pair (majority records, minority records).\n";

const char *const mapping_doc =
    "How the rows of the dataset spread over each co-related attribute: one attribute record\n"
    "{\"feature\": name, \"values\": value records} per name, in the order given.\n"
    "\n"
    "Steps, for each co-related attribute:\n"
    "    1. No rows: no value records.\n"
    "    2. A column of type int64 or float64: the shares of the rows in its numeric ranges, from\n"
    "       the numerical bins map when it holds the column, else from the Jenks breaks of the rows.\n"
    "    3. Any other column: the shares of its values, largest first, cut to the first 10, rounded\n"
    "       to 4 decimals, keeping only the shares above 0.\n";

const char *const bins_mapping_doc =
    "Value records of a numeric column: the share of the rows in each range that holds any.";

const char *const numerical_bins_doc =
    "The unrounded Jenks ranges of each int64 or float64 column among the given names.";

const char *const formatted_doc =
    "One value record {\"feature_value\": key, \"relative_weight\": value} per item.";

const char *const maj_min_doc = "The record of one majority or minority group.";

// Uses Python's own round, so a tie that is exact in binary goes to the even digit: 0.125 to 2
// digits gives 0.12.
py::object round_to(const py::object &value, int digits) {
    return builtin("round")(value, py::int_(digits));
}

// The values handed to the Jenks library: it refuses missing values outright, so they are left
// out here; they still count among the rows that every share is taken of.
py::object jenks_values(const py::object &column) { return column.attr("dropna")(); }

// Both kinds of column end in this shape: feature_value holds a single value for a categorical
// column and a [low, high] list for a numeric one. Code that reads the records has to cope with
// both.
py::dict value_record(const py::object &feature_value, const py::object &relative_weight) {
    py::dict record;
    record["feature_value"] = feature_value;
    record["relative_weight"] = relative_weight;
    return record;
}

// Shares of a categorical column: largest first, the first 10, rounded, those above 0.
py::dict categorical_shares(const py::object &column, const py::object &rows) {
    // Sorts the (value, share) items by share. Python's sort stays stable with reverse set, so
    // equal shares keep the order in which value_counts gave them.
    py::object sort_key = function("<lambda>", {"x"}, nullptr,
                                   [](py::object x) { return getitem(x, py::int_(1)); });
    // value_counts leaves missing values out while rows counts them, so the shares can add up to
    // less than 1. With 8 rows, 6 of them "a" and 2 missing, "a" gets 0.75 and the other 0.25
    // shows up nowhere.
    py::object shares = truediv(column.attr("value_counts")(), rows).attr("to_dict")();
    // The ranking lives only in the insertion order of this dict; the two loops below insert in
    // the same order and so carry it through to the result.
    py::object ordered =
        builtin("dict")(builtin("sorted")(shares.attr("items")(), "key"_a = sort_key, "reverse"_a = true));

    py::dict top;
    size_t taken = 0;
    for (py::handle item : py::iter(ordered.attr("items")())) {
        // The counter is compared before it is raised: items 0 to 9 pass and the eleventh ends the
        // loop.
        if (taken++ == 10) break;
        std::vector<py::object> pair = unpack(item, 2);
        setitem(top, pair[0], round_to(builtin("float")(pair[1]), 4));
    }

    py::dict kept;
    for (py::handle item : py::iter(top.attr("items")())) {
        std::vector<py::object> pair = unpack(item, 2);
        // The test sees the rounded share, so a value that is present but very rare is dropped: 1
        // row in 30000 is 0.000033, which rounds to 0.0. The cut to ten came first, so a dropped
        // value is not replaced by the next one.
        if (gt(pair[1], py::int_(0))) setitem(kept, pair[0], pair[1]);
    }
    return kept;
}

// Defines one of the two majority/minority methods. The flag is captured by value because the
// lambda is kept in the class and runs long after this call has returned.
void define_mapper(ClassDef &c, const char *name, const char *doc, bool numerical) {
    c.def_class(
        name, {"cls", "dataset", "protected_attribute", "co_related_attributes", "majority", "minority"}, doc,
        [numerical](py::object cls, py::object dataset, py::object protected_attribute,
                    py::object co_related_attributes, py::object majority, py::object minority) -> py::object {
            py::list head;
            head.append(protected_attribute);
            // Python's list addition puts the protected column in front, so co_related_attributes
            // should be a list; a tuple would raise. It should not name the protected attribute
            // again, since pandas would then return two columns for that name and the masks below
            // would no longer be one-dimensional.
            py::object frame = getitem(dataset, add(head, co_related_attributes));

            // Gives one record per group, in the order of the groups. A group that matches no row
            // still gets its record, with an empty value list under each co-related attribute.
            auto records_of = [&](const py::object &groups) {
                py::list records;
                for (py::handle item : py::iter(groups)) {
                    py::object group = py::reinterpret_borrow<py::object>(item);
                    py::object column = getitem(frame, protected_attribute);
                    py::object mask;
                    if (numerical) {
                        // Both bounds belong to the group, so with groups [20, 30] and [30, 40] a
                        // row holding 30 counts in both. A missing protected value fails both
                        // comparisons and falls in no group.
                        py::object from_low = richcompare(column, getitem(group, py::int_(0)), Py_GE);
                        py::object to_high = richcompare(column, getitem(group, py::int_(1)), Py_LE);
                        mask = and_(from_low, to_high);
                    } else {
                        mask = richcompare(column, group, Py_EQ);
                    }
                    py::object rows = getitem(frame.attr("loc"), mask);
                    // No bins map is passed on, so a numeric column is cut afresh from the rows of
                    // this group alone. Two groups can thus report different ranges for the same
                    // attribute, and their weights do not line up range by range.
                    py::object correlations =
                        cls.attr("get_mapping_for_co_related_attributes")(rows, co_related_attributes);
                    records.append(cls.attr("get_correlated_maj_min")(group, correlations));
                }
                return records;
            };
            py::list majority_records = records_of(majority);
            py::list minority_records = records_of(minority);
            return py::make_tuple(majority_records, minority_records);
        });
}

void define_mapping(ClassDef &c) {
    c.def_class(
        "get_mapping_for_co_related_attributes",
        {"cls", "dataset", "co_related_attributes", {"numerical_bins_map", py::none()}}, mapping_doc,
        [](py::object cls, py::object dataset, py::object co_related_attributes,
           py::object numerical_bins_map) -> py::object {
            py::list result;
            for (py::handle item : py::iter(co_related_attributes)) {
                py::object name = py::reinterpret_borrow<py::object>(item);
                py::object values = py::list();
                // With no rows there is nothing to divide by, so the attribute keeps its empty
                // list. Its record is still appended, which keeps the result parallel to
                // co_related_attributes.
                if (py::len(dataset) > 0) {
                    py::object column = getitem(dataset, name);
                    if (jenks::is_numeric(column.attr("dtype"))) {
                        py::object bins = py::none();
                        // The map is consulted only for numeric columns and need not hold them
                        // all. For a name it lacks, bins stays None, which tells get_bins_mapping
                        // to compute the ranges itself.
                        if (!numerical_bins_map.is_none() && contains(numerical_bins_map, name))
                            bins = getitem(numerical_bins_map, name);
                        values = cls.attr("get_bins_mapping")(dataset, name, "bins"_a = bins);
                    } else {
                        // The divisor is the full row count, missing values included, the same
                        // base that get_bins_mapping uses for numeric columns.
                        py::dict shares = categorical_shares(column, py::int_(py::len(dataset)));
                        values = cls.attr("get_formatted_correlation_values")(shares);
                    }
                }
                py::dict record;
                record["feature"] = name;
                record["values"] = values;
                result.append(record);
            }
            return result;
        });
}

void define_bins_mapping(ClassDef &c) {
    c.def_class(
        "get_bins_mapping", {"cls", "dataset", "attribute", {"bins", py::none()}, {"bins_count", py::int_(4)}},
        bins_mapping_doc,
        [](py::object, py::object dataset, py::object attribute, py::object bins,
           py::object bins_count) -> py::object {
            py::list result;
            py::object ranges = bins;
            if (bins.is_none()) {
                // Counts rows, missing values included, so it is a weaker test than the one on
                // values below. With the default of 4, ten rows of which four hold a value pass
                // here but stop there, where at least five are needed.
                if (lt(py::int_(py::len(dataset)), bins_count)) return result;
                py::object values = jenks_values(getitem(dataset, attribute));
                // Too few values to cut (the library needs more values than classes) is the same
                // case as too few rows, and so is a cut on which it would take the process down
                // instead of raising: no value records.
                if (!gt(py::int_(py::len(values)), bins_count)) return result;
                std::optional<py::list> cut = jenks::ranges(values.attr("to_numpy")(), bins_count);
                if (!cut) return result;
                ranges = *cut;
            }
            // Ranges handed in reach here for any number of rows; without rows there is no share.
            size_t rows = py::len(dataset);
            if (rows == 0) return result;

            py::object column = getitem(dataset, attribute);
            bool whole = jenks::is_int64(column.attr("dtype"));
            for (py::handle item : py::iter(ranges)) {
                py::object low = getitem(item, py::int_(0));
                py::object high = getitem(item, py::int_(1));
                // Both ends are included, so a value equal to a bound shared by two ranges would
                // count in both. Missing values compare false and count in none, though they
                // remain in the divisor.
                py::object inside = and_(richcompare(column, low, Py_GE), richcompare(column, high, Py_LE));
                // The pandas sum is turned into a plain Python float, so the share derived from it
                // is a plain float too: 1 row of 3 gives 0.3333.
                py::object count = builtin("float")(inside.attr("sum")());
                py::object share = round_to(truediv(count, py::int_(rows)), 4);
                // Skips empty ranges and also those whose share rounds to 0 at 4 decimals, so the
                // result can hold fewer records than there are ranges.
                if (!gt(share, py::int_(0))) continue;
                // Rows are counted with the bounds as computed; only the stored range is rounded.
                py::list stored;
                if (whole) {
                    // int cuts toward zero rather than rounding: a bound of 2.9 is stored as 2 and
                    // one of -2.9 as -2.
                    stored.append(builtin("int")(low));
                    stored.append(builtin("int")(high));
                } else {
                    stored.append(round_to(builtin("float")(low), 2));
                    stored.append(round_to(builtin("float")(high), 2));
                }
                result.append(value_record(stored, share));
            }
            return result;
        });
}

void define_numerical_bins(ClassDef &c) {
    // Builds a map from column name to ranges, the form get_mapping_for_co_related_attributes
    // accepts as numerical_bins_map. Ranges computed once on a whole dataset can so be applied to
    // several subsets, which makes their weights comparable. The default here is 10 classes,
    // against 4 when get_bins_mapping cuts for itself.
    c.def_class(
        "get_numerical_bins", {"cls", "dataset", "co_related_attributes", {"bins_count", py::int_(10)}},
        numerical_bins_doc,
        [](py::object, py::object dataset, py::object co_related_attributes, py::object bins_count) -> py::object {
            py::dict bins_map;
            for (py::handle item : py::iter(co_related_attributes)) {
                py::object name = py::reinterpret_borrow<py::object>(item);
                py::object column = getitem(dataset, name);
                // Other columns are left out of the map without an error; the mapping method takes
                // its categorical path for them and never looks them up.
                if (!jenks::is_numeric(column.attr("dtype"))) continue;
                py::object values = jenks_values(column);
                // The library raises for too few values itself, but crashes on some ties:
                // refuse those with an error instead.
                std::optional<py::list> cut = jenks::ranges(values.attr("to_numpy")(), bins_count);
                // Unlike get_bins_mapping, which returns no records in this case, this raises. One
                // such column ends the whole call, and the ranges already found for earlier names
                // are not returned.
                if (!cut)
                    raise(ValueError(),
                          format("Column {} cannot be cut into {} Jenks classes: too few of its values differ",
                                 name, bins_count));
                setitem(bins_map, name, *cut);
            }
            return bins_map;
        });
}

void define_records(ClassDef &c) {
    // Keeps the order of the mapping it is given, so shares ranked by categorical_shares come out
    // as records with the largest first.
    c.def_class("get_formatted_correlation_values", {"cls", "correlation_values"}, formatted_doc,
                [](py::object, py::object correlation_values) -> py::object {
                    py::list records;
                    for (py::handle item : py::iter(correlation_values.attr("items")())) {
                        std::vector<py::object> pair = unpack(item, 2);
                        records.append(value_record(pair[0], pair[1]));
                    }
                    return records;
                });

    c.def_class("get_correlated_maj_min", {"cls", "maj_min_value", "correlations"}, maj_min_doc,
                [](py::object, py::object maj_min_value, py::object correlations) -> py::object {
                    py::dict record;
                    // The group is stored as it was passed in: a single value from the categorical
                    // method, a [low, high] pair from the numerical one.
                    record["feature_value"] = maj_min_value;
                    record["correlations"] = correlations;
                    return record;
                });
}

void body() {
    import("jenkspy");
    import_as("numpy", "np");

    // The helpers below add their methods to c, and create comes after them all; a further define
    // call belongs above it. The methods reach one another through cls by name, so the order among
    // the helpers does not matter to those calls.
    ClassDef c("MappingUtil", py::tuple(), class_doc);
    define_mapper(c, "get_indirect_majority_minority_for_categorical_attr", categorical_doc, false);
    define_mapping(c);
    define_bins_mapping(c);
    define_mapper(c, "get_indirect_majority_minority_for_numerical_attr", numerical_doc, true);
    define_numerical_bins(c);
    define_records(c);
    c.create();
}

}  // namespace
}  // namespace jorvath

TK_MODULE(jorvath, "service.runtime.indirect_bias.utils.jorvath", jorvath::body)
