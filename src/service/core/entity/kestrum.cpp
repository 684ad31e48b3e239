// service.core.entity.kestrum: the drift detection model.
#include "kestrum.h"

namespace kestrum {

using namespace tk;

namespace {

const char *const init_doc =
    "Init constructor\n"
    "\n"
    "Arguments:\n"
    "    label_column {str} -- name of the label column in training data\n"
    "    feature_columns {list} -- list of the feature columns in training data\n"
    "    categorical_columns {list} -- list of the categorical columns in training data "
    "(default: {[]})\n";

void define_init(ClassDef &c) {
    c.def("__init__", {"self", "label_column", "feature_columns", {"categorical_columns", py::list()}},
          init_doc,
          [](py::object self, py::object label_column, py::object feature_columns,
             py::object categorical_columns) {
              // The version test comes first: nothing is set on a model the library cannot train.
              py::object version = G("sklearn").attr("__version__");
              // The trailing dot is part of the test: "0.24.2" passes, while "0.240.1" and a bare
              // "0.24" are refused.
              if (!truth(str(version).attr("startswith")("0.24."))) {
                  raise(G("DriftException"),
                        format("Unsupported version {} of scikit-learn. Use a minor version of 0.24.x.",
                               G("sklearn").attr("__version__")));
              }
              self.attr("label_column") = label_column;
              self.attr("feature_columns") = feature_columns;
              self.attr("categorical_columns") = categorical_columns;
              // An explicit None becomes an empty list, because training loops over this attribute
              // without checking it.
              if (eq(self.attr("categorical_columns"), py::none()))
                  self.attr("categorical_columns") = py::list();
              // From here on these are placeholders that `generate` fills in: `categorical_map`
              // gets the learned values per categorical column, which later encoding reads back.
              // `dd_model` stays None and both accuracies stay 0 until training reaches them.
              self.attr("categorical_map") = py::dict();
              self.attr("training_labels") = py::list();
              self.attr("predicted_labels") = py::list();
              self.attr("ddm_features") = py::list();
              self.attr("dd_model") = py::none();
              self.attr("base_client_accuracy") = py::int_(0);
              self.attr("base_predicted_accuracy") = py::int_(0);
          });
}

void define_drift_model_stage() {
    ClassDef c("DriftModelStage", py::make_tuple(G("Enum")),
               "Enumerated type for different stages involved in drift model creation.");
    // Each member's value is its own name as text. `generate` hands that value to the callback, so
    // a callback receives a plain string such as "CREATE_DRIFT_MODEL", not the enum member.
    for (const char *member : {"READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA",
                               "CREATE_DRIFT_MODEL", "CREATE_OPTIMIZED_DRIFT_MODEL",
                               "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
                               "DRIFT_MODEL_TRAINING_FAILED"})
        c.attr(member, py::str(member));
    c.create();
}

// Imports come first because class creation already uses some of them: `Enum` as a base and numpy
// for seeding. Names used only inside method bodies, such as `DriftException`, are looked up when
// the method runs, so they may be defined after the model class.
void body() {
    for (const char *name : {"io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid"}) import(name);
    from_import("enum", {"Enum"});
    import_as("numpy", "np");
    import_as("pandas", "pd");
    import("sklearn");
    import("warnings");

    // Ahead of the library imports, so their own deprecation warnings are already silenced.
    G("warnings").attr("simplefilter")("ignore", "category"_a = DeprecationWarning());

    from_import("sklearn.ensemble", {"GradientBoostingClassifier"});
    from_import("sklearn.metrics", {"accuracy_score"});
    from_import("sklearn.model_selection",
                {"ParameterSampler", "RandomizedSearchCV", "StratifiedKFold", "train_test_split"});
    from_import("sklearn.preprocessing", {"LabelEncoder"});
    from_import("tqdm", {"tqdm"});

    ClassDef model("DriftDetectionModel");
    // One value serves two purposes. `generate` passes it as `random_state` to the data split, the
    // folds and the classifier, while the seeding below covers `_balance_data`, whose `sample`
    // calls name no state and so draw from numpy's global generator. That generator is shared by
    // the whole process, so loading this module resets it for other code too, and a second
    // training in one process can draw different rows than the first.
    model.attr("RANDOM_STATE", py::int_(111));
    // Seeded once, while the class is created: later trainings continue the same sequence.
    G("np").attr("random").attr("seed")(model.get("RANDOM_STATE"));
    define_init(model);
    define_validate_score_probabilities(model);
    define_validate_score_predictions(model);
    define_get_probability_dataframe(model);
    define_get_predicted_labels(model);
    define_balance_data(model);
    define_predict(model);
    define_split_and_score(model);
    define_generate(model);
    define_create_model_tar(model);
    model.create();

    // Must follow the scikit-learn imports, since the class derives from `RandomizedSearchCV`;
    // `generate` needs it only when `optimise` is true.
    define_custom_random_search();
    define_drift_model_stage();
    exception_class("DriftException", Exception());
}

}  // namespace
}  // namespace kestrum

TK_MODULE(kestrum, "service.core.entity.kestrum", kestrum::body)
