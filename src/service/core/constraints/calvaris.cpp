// service.core.constraints.calvaris: the numeric distribution constraint.
#include "toolkit.h"

namespace calvaris {

using namespace tk;

namespace {

// Learns the distribution of one numeric column and later marks scored records whose value is an
// outlier of it. Learning stores the fitted description in the constraint's content, and checking
// reads it back from there, so a constraint restored from JSON can check without learning again.
// The result frame is changed in place, while the returned dictionary only reports whether
// anything was violated. Naming the column, trimming and fitting happen in that order during
// learning.
const char *const class_doc =
    "Single-column constraint: the value distribution of one numeric column, learned from\n"
    "training data; scored records whose value is an outlier of it are violations.";

const char *const learn_doc =
    "Learn the distribution of a numeric column.\n"
    "\n"
    "Arguments:\n"
    "    column {DataColumn} -- the column to learn (its name and percentiles)\n"
    "    training_data {DataFrame} -- the training data\n";

const char *const check_doc =
    "Mark the scored records whose value is an outlier of the learned distribution.\n"
    "\n"
    "Arguments:\n"
    "    payload {DataFrame} -- the scored records, with the column and \"scoring_id\"\n"
    "    result_df {DataFrame} -- the result frame, marked in place with 1 under the constraint id\n"
    "\n"
    "Returns:\n"
    "    dict -- the violation record, or an empty dictionary when no record violates\n";

void define_class() {
    ClassDef c("NumericDistributionConstraint", py::make_tuple(G("DataConstraint")), class_doc);
    // The methods that call super need the class, which is still being defined here, so they
    // capture this reference and dereference it only when they run.
    auto cls = c.self_ref();

    c.def("__init__", {"self"}, nullptr, [cls](py::object self) {
        super(*cls, self).attr("__init__")(G("ConstraintName").attr("CALVARIS"),
                                           G("ConstraintKind").attr("SINGLE_COLUMN"));
        self.attr("distribution") = py::dict();
    });

    c.def("learn_constraints", {"self", "column", "training_data"}, learn_doc,
          [](py::object self, py::object column, py::object training_data) {
              // First, so the constraint names its column even when nothing is learned.
              py::list columns;
              columns.append(column.attr("name"));
              self.attr("columns") = columns;

              // Missing values are removed before the fit. A column with nothing else returns on
              // the next line, leaving its name set but no distribution in content.
              py::object values = getitem(training_data, column.attr("name")).attr("dropna")();
              if (py::len(values) == 0) return;
              // The percentiles come from the column description rather than from these values,
              // and outliers are cut off before fitting so that a few extremes do not shape the
              // distribution.
              values = G("remove_outliers")(values, column.attr("percentiles"));
              self.attr("distribution") = G("get_best_distribution")(values);
              // An empty description is still a fit; only none means nothing fitted.
              if (!self.attr("distribution").is_none()) {
                  setitem(self.attr("content"), py::str("distribution"), self.attr("distribution"));
                  // Set only beside a stored distribution, so the flag is not raised by a fit that
                  // found nothing.
                  self.attr("constraint_learned") = py::bool_(true);
              }
          });
    c.annotate("learn_constraints",
             py::dict("column"_a = G("DataColumn"), "training_data"_a = G("pandas").attr("DataFrame")));

    c.def("_check_violations", {"self", "payload", "result_df"}, check_doc,
          [](py::object self, py::object payload, py::object result_df) -> py::object {
              // Relies on columns holding the name first, as learn_constraints writes it; an empty
              // list would raise here.
              py::object name = getitem(self.attr("columns"), py::int_(0));
              // The description is read from content at every value, so a restored or
              // relearned content is what counts.
              py::object test = one_argument(function(
                  "<lambda>", {"value"}, nullptr, captured(self), [](py::object self, py::object value) {
                      return call(G("is_distribution_outlier"), value,
                                  call_method(attr(self, "content"), "get", tk::name("distribution")));
                  }));
              py::object results = getitem(payload, name).attr("apply")(test);
              // The sum counts outliers: results of False, True, False give 1, and the second row
              // is selected below. An empty payload sums to 0 and reports no violation.
              if (eq(G("sum")(results), py::int_(0))) return py::dict();

              // By position: an index label shared by a passing and an outlying row must not
              // hide the outlier.
              py::object violating = getitem(payload.attr("iloc"), results.attr("to_numpy")());
              // Rows are matched by scoring_id, so the result frame may have another order or
              // index than the payload. Every result row carrying a violating id is marked.
              py::object mask = getitem(result_df, py::str("scoring_id"))
                                    .attr("isin")(getitem(violating, py::str("scoring_id")));
              setitem(result_df.attr("loc"), py::make_tuple(mask, self.attr("id")), py::int_(1));
              return self.attr("get_violation_info")("KZBDD9002E", self.attr("columns"));
          });
    c.annotate("_check_violations",
             py::dict("payload"_a = G("pandas").attr("DataFrame"),
                      "result_df"_a = G("pandas").attr("DataFrame")));

    c.def("to_json", {"self"}, "Return the constraint JSON: name, id, kind, columns and content.",
          [](py::object self) -> py::object {
              py::dict json;
              json["name"] = self.attr("name").attr("value");
              json["id"] = self.attr("id");
              json["kind"] = self.attr("kind").attr("value");
              // The columns and content go in as the constraint's own objects, not copies, so
              // changing them in the returned dictionary changes the constraint as well.
              json["columns"] = self.attr("columns");
              json["content"] = self.attr("content");
              return json;
          });

    c.def("from_json", {"self", "json_obj"}, "Restore the constraint from its constraint JSON.",
          [cls](py::object self, py::object json_obj) {
              super(*cls, self).attr("from_json")(json_obj);
              // Refreshes the attribute from the restored content. It becomes None when no
              // distribution was stored, unlike the empty dictionary of a new constraint.
              self.attr("distribution") = self.attr("content").attr("get")("distribution");
          });

    c.create();
}

void body() {
    import("pandas");
    from_import("service.core.constraints.column", {"DataColumn"});
    from_import("service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    from_import("service.core.constraints.data_constraint", {"DataConstraint"});
    from_import("service.core.constraints.util",
                {"get_best_distribution", "is_distribution_outlier", "remove_outliers"});
    // Must follow the imports: the base class and the annotated types are looked up while the
    // class is being defined, not when a method is called.
    define_class();
}

}  // namespace
}  // namespace calvaris

TK_MODULE(calvaris, "service.core.constraints.calvaris", calvaris::body)
