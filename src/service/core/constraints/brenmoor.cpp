// service.core.constraints.brenmoor: the categorical-numeric distribution constraint.
#include "toolkit.h"

namespace brenmoor {

using namespace tk;

namespace {

const char *const class_doc =
    "Two-column constraint: for every frequent category of a categorical source column, the\n"
    "distribution of a numeric target column among that category's rows, learned from training\n"
    "data; scored records whose target value is an outlier of their category's distribution are\n"
    "violations.";

const char *const learn_doc =
    "Learn the target column's distribution per frequent category of the source column.\n"
    "\n"
    "Arguments:\n"
    "    source_column {DataColumn} -- the categorical column (its name and value counts)\n"
    "    target_column {DataColumn} -- the numeric column\n"
    "    training_data {DataFrame} -- the training data\n";

const char *const check_doc =
    "Mark the scored records whose target value is an outlier of their category's distribution.\n"
    "\n"
    "Arguments:\n"
    "    payload {DataFrame} -- the scored records, with both columns and \"scoring_id\"\n"
    "    result_df {DataFrame} -- the result frame, marked in place with 1 under the constraint id\n"
    "\n"
    "Returns:\n"
    "    dict -- the violation record, or an empty dictionary when no record violates\n";

// Categories holding fewer rows than this share of the training rows are not learned.
const double frequent_share = 0.02;

// The element type that numpy judges for a source column. numpy cannot interpret pandas'
// extension types: a category column counts as the type of its categories, any other extension
// type as its scalar type where that is numpy's (the nullable integers, floats and booleans),
// and as text otherwise ("string", dates with a time zone, periods and the like).
py::object element_type(py::handle dtype) {
    py::object np = G("np");
    if (isinstance_of(dtype, np.attr("dtype"))) return py::reinterpret_borrow<py::object>(dtype);
    if (isinstance_of(dtype, G("pd").attr("CategoricalDtype")))
        return element_type(dtype.attr("categories").attr("dtype"));
    py::object type = dtype.attr("type");
    if (PyType_Check(type.ptr()) && issubclass(type, np.attr("generic"))) return type;
    return np.attr("object_");
}

// `int(key)`; a key that a float column of integer codes stored ("2.0": a few missing values
// make a float column of them in training) reads as that integer. Any other rejected key keeps
// the error of `int`.
py::object integer_key(py::handle key) {
    try {
        return G("int")(key);
    } catch (py::error_already_set &rejected) {
        if (!rejected.matches(ValueError()) || !py::isinstance<py::str>(key)) throw;
        py::object number;
        try {
            number = G("float")(key);
        } catch (py::error_already_set &) {
            throw rejected;
        }
        if (!truth(number.attr("is_integer")())) throw rejected;
        return G("int")(number);
    }
}

// A stored category key in the element type of the payload's source column: JSON text turns
// every key into text, so integer and floating-point keys are converted back.
py::object convert_key(py::handle key, py::handle dtype) {
    py::object np = G("np");
    py::object type = element_type(dtype);
    if (truth(np.attr("issubdtype")(type, np.attr("integer")))) return integer_key(key);
    if (truth(np.attr("issubdtype")(type, np.attr("number")))) return G("float")(key);
    // Boolean keys come back from JSON text as "true"/"false"; without this a restored
    // constraint would never select a row of a boolean column.
    if (truth(np.attr("issubdtype")(type, np.attr("bool_"))) && py::isinstance<py::str>(key)) {
        for (const char *text : {"true", "True"})
            if (eq(key, py::str(text))) return py::bool_(true);
        for (const char *text : {"false", "False"})
            if (eq(key, py::str(text))) return py::bool_(false);
    }
    return py::reinterpret_borrow<py::object>(key);
}

void define_class() {
    ClassDef c("CategoricalNumericDistributionConstraint", py::make_tuple(G("DataConstraint")),
               class_doc);
    auto cls = c.self_ref();

    c.def("__init__", {"self"}, nullptr, [cls](py::object self) {
        super(*cls, self).attr("__init__")(G("ConstraintName").attr("CAT_NUM_DISTRIBUTION_CONSTRAINT"),
                                           G("ConstraintKind").attr("TWO_COLUMN"));
        self.attr("source_column") = py::none();
        self.attr("target_column") = py::none();
    });

    c.def("learn_constraints", {"self", "source_column", "target_column", "training_data"}, learn_doc,
          [](py::object self, py::object source_column, py::object target_column,
             py::object training_data) {
              self.attr("source_column") = source_column.attr("name");
              self.attr("target_column") = target_column.attr("name");
              py::object source = self.attr("source_column");
              py::object target = self.attr("target_column");
              py::list columns;
              columns.append(source);
              columns.append(target);
              self.attr("columns") = columns;
              py::object content = self.attr("content");
              setitem(content, py::str("source_column"), source);
              setitem(content, py::str("target_column"), target);

              py::object threshold = mul(py::int_(py::len(training_data)), py::float_(frequent_share));
              py::object counts = source_column.attr("value_counts");
              py::object rare = getitem(counts, richcompare(counts, threshold, Py_LT));
              counts = counts.attr("drop")(rare.attr("index"));

              py::dict distribution;
              for (const py::object &value : items(counts.attr("index"))) {
                  py::object rows = getitem(training_data, equal(getitem(training_data, source), value));
                  py::object values = getitem(rows, target).attr("dropna")();
                  if (py::len(values) == 0) continue;
                  // Each category's own quartiles, not the whole column's.
                  py::list quartiles;
                  for (int q : {25, 50, 75}) quartiles.append(py::int_(q));
                  py::object percentiles = G("np").attr("percentile")(values, quartiles);
                  py::object fitted = G("get_best_distribution")(G("remove_outliers")(values, percentiles));
                  if (!truth(fitted)) continue;
                  distribution[value] = fitted;
                  self.attr("constraint_learned") = py::bool_(true);
              }
              setitem(self.attr("content"), py::str("distribution"), distribution);
          });
    c.annotate("learn_constraints",
             py::dict("source_column"_a = G("DataColumn"), "target_column"_a = G("DataColumn"),
                      "training_data"_a = G("pd").attr("DataFrame")));

    c.def("_check_violations", {"self", "payload", "result_df"}, check_doc,
          [](py::object self, py::object payload, py::object result_df) -> py::object {
              py::object distribution = self.attr("content").attr("get")("distribution", py::dict());
              bool violated = false;
              for (const py::object &key : items(distribution)) {
                  py::object source = getitem(payload, self.attr("source_column"));
                  py::object value = convert_key(key, source.attr("dtype"));
                  py::object rows = getitem(payload, equal(source, value));
                  if (py::len(rows) == 0) continue;

                  py::object fitted = getitem(distribution, key);
                  py::object test = one_argument(function(
                      "<lambda>", {"x"}, nullptr, captured(fitted),
                      [](py::object fitted, py::object x) { return call(G("is_distribution_outlier"), x, fitted); }));
                  py::object results =
                      getitem(rows, self.attr("target_column")).attr("apply")(test);
                  if (!truth(G("sum")(results))) continue;

                  // By position: an index label shared by a passing and an outlying row must
                  // not hide the outlier.
                  py::object violating = getitem(rows.attr("iloc"), results.attr("to_numpy")());
                  py::object mask = getitem(result_df, py::str("scoring_id"))
                                        .attr("isin")(getitem(violating, py::str("scoring_id")));
                  setitem(result_df.attr("loc"), py::make_tuple(mask, self.attr("id")), py::int_(1));
                  violated = true;
              }
              if (!violated) return py::dict();
              return self.attr("get_violation_info")("KZBDD9004E", self.attr("columns"));
          });
    c.annotate("_check_violations",
             py::dict("payload"_a = G("pd").attr("DataFrame"), "result_df"_a = G("pd").attr("DataFrame")));

    c.def("to_json", {"self"}, "Return the constraint JSON: name, id, kind, columns and content.",
          [](py::object self) -> py::object {
              py::dict json;
              json["name"] = self.attr("name").attr("value");
              json["id"] = self.attr("id");
              json["kind"] = self.attr("kind").attr("value");
              // A new list from the names, so changing it leaves the constraint alone.
              py::list columns;
              columns.append(self.attr("source_column"));
              columns.append(self.attr("target_column"));
              json["columns"] = columns;
              json["content"] = self.attr("content");
              return json;
          });

    c.def("from_json", {"self", "json_obj", {"columns", py::dict()}},
          "Restore the constraint from its constraint JSON; columns is not used.",
          [cls](py::object self, py::object json_obj, py::object /*columns*/) {
              super(*cls, self).attr("from_json")(json_obj);
              py::object content = self.attr("content");
              self.attr("source_column") = content.attr("get")("source_column");
              self.attr("target_column") = content.attr("get")("target_column");
          });

    c.create();
}

void body() {
    import_as("numpy", "np");
    import_as("pandas", "pd");
    from_import("service.core.constraints.column", {"DataColumn"});
    from_import("service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    from_import("service.core.constraints.data_constraint", {"DataConstraint"});
    from_import("service.core.constraints.util",
                {"get_best_distribution", "is_distribution_outlier", "remove_outliers"});
    define_class();
}

}  // namespace
}  // namespace brenmoor

TK_MODULE(brenmoor, "service.core.constraints.brenmoor", brenmoor::body)
