// DriftDetectionModel.generate: trains the drift detection classifier from the monitored model's
// training data and its scoring function.
#include "kestrum.h"

#include <vector>

namespace kestrum {

using namespace tk;

namespace {

py::object random_state() { return G("DriftDetectionModel").attr("RANDOM_STATE"); }

py::object stage(const char *member) { return G("DriftModelStage").attr(member).attr("value"); }

void report(const py::object &callback, const char *member) {
    if (truth(callback)) callback(stage(member));
}

// Replaces each categorical column of `frame`, in place, by its codes among the learned values.
void encode_categoricals(const py::object &self, const py::object &frame) {
    for (const py::object &column : items(self.attr("categorical_columns"))) {
        py::object encoder = G("LabelEncoder")();
        encoder.attr("fit")(getitem(self.attr("categorical_map"), column));
        setitem(frame.attr("loc"), py::make_tuple(py::slice(), column),
                encoder.attr("transform")(getitem(frame, column)));
    }
}

// `ddm_frame = concat([features, probability frame], axis=1)`; both carry the index 0 .. n-1.
py::object with_probabilities(const py::object &self, const py::object &features,
                              const py::object &probabilities) {
    py::list parts;
    parts.append(features);
    parts.append(self.attr("_get_probability_dataframe")(probabilities));
    return G("pd").attr("concat")(parts, "axis"_a = 1);
}

// The labels in the type that training compares them in, once no label is missing: pandas'
// nullable labels as their numpy type (as they are, the training labels would be an object array
// that no prediction equals), its "string" texts as object texts (so the letter-case rule of text
// labels holds for them), a category column as the type of its categories, converted alike.
py::object plain_labels(py::object labels) {
    py::object pd = G("pd");
    py::object dtype = labels.attr("dtype");
    if (isinstance_of(dtype, pd.attr("CategoricalDtype")))
        return plain_labels(labels.attr("astype")(dtype.attr("categories").attr("dtype")));
    py::object arrays = pd.attr("arrays");
    if (isinstance_of(labels.attr("array"),
                      py::make_tuple(arrays.attr("IntegerArray"), arrays.attr("FloatingArray"),
                                     arrays.attr("BooleanArray"))))
        return labels.attr("astype")(dtype.attr("numpy_dtype"));
    if (isinstance_of(dtype, pd.attr("StringDtype"))) return labels.attr("astype")(builtin("object"));
    return labels;
}

py::dict search_grid() {
    py::object np = G("np");
    py::dict grid;
    py::list loss;
    loss.append(py::str("deviance"));
    grid["loss"] = loss;
    py::list learning_rate;
    for (double v : {0.1, 0.15, 0.2}) learning_rate.append(py::float_(v));
    grid["learning_rate"] = learning_rate;
    grid["min_samples_split"] = np.attr("linspace")(0.005, 0.01, 5);
    grid["min_samples_leaf"] = np.attr("linspace")(0.0005, 0.001, 5);
    grid["max_leaf_nodes"] = tk::list(builtin("range")(3, 12, 2));
    py::list max_features;
    max_features.append(py::str("log2"));
    max_features.append(py::str("sqrt"));
    grid["max_features"] = max_features;
    grid["subsample"] = np.attr("linspace")(0.3, 0.9, 6);
    grid["n_estimators"] = builtin("range")(100, 401, 50);
    return grid;
}

// Tunes the classifier with the randomized search; returns the refitted best candidate.
py::object search(const py::object &ddm_train, const py::object &ddm_train_y,
                  const py::object &callback, const py::object &progress_bar) {
    py::dict parameters = search_grid();
    py::dict model_params;
    model_params["random_state"] = random_state();
    model_params["verbose"] = py::int_(0);
    py::dict randomized_params;
    randomized_params["n_iter"] = py::int_(40);
    randomized_params["scoring"] = py::str("f1");
    randomized_params["n_jobs"] = py::int_(-1);
    randomized_params["cv"] = G("StratifiedKFold")("n_splits"_a = 3, "shuffle"_a = true,
                                                   "random_state"_a = random_state());
    randomized_params["verbose"] = py::int_(0);
    randomized_params["random_state"] = random_state();
    randomized_params["return_train_score"] = py::bool_(true);
    randomized_params["callback"] = callback;
    randomized_params["progress_bar"] = progress_bar;
    randomized_params["model_stage"] = stage("CREATE_OPTIMIZED_DRIFT_MODEL");

    py::object classifier = G("GradientBoostingClassifier")(**model_params);
    py::object clf = G("CustomRandomSearch")(classifier, parameters, **randomized_params);
    clf.attr("fit")(ddm_train, ddm_train_y);
    return clf.attr("best_estimator_");
}

void generate(py::object self, py::object score, py::object input_df, py::object optimise,
              py::object callback, py::object progress_bar, py::object batch_size) {
    if (!truth(score))
        raise(Exception(), "The score function is invalid. Please send a valid function in input.");

    // A row without its label is dropped too: its missing value would otherwise become a class of
    // its own and fail the scoring checks with a misleading message.
    py::list subset = tk::list(self.attr("feature_columns"));
    subset.append(self.attr("label_column"));
    py::object new_input = input_df.attr("dropna")("subset"_a = subset);
    if (py::len(new_input) == 0) {
        raise(G("DriftException"),
              "There are no rows left in the training data after dropping missing values. "
              "Please fix the missing values in the training data.");
    }

    py::object train_df = getitem(new_input, self.attr("feature_columns"));
    py::object train_y_df = plain_labels(getitem(new_input, self.attr("label_column")));
    self.attr("training_labels") = G("np").attr("unique")(train_y_df);

    for (const py::object &column : items(self.attr("categorical_columns"))) {
        py::object encoder = G("LabelEncoder")();
        encoder.attr("fit")(getitem(train_df, column));
        setitem(self.attr("categorical_map"), column, encoder.attr("classes_"));
    }

    std::vector<py::object> split =
        unpack(G("train_test_split")(train_df, train_y_df, "test_size"_a = 0.2,
                                     "stratify"_a = train_y_df, "random_state"_a = random_state()),
               4);
    train_df = split[0];
    py::object test_df = split[1];
    train_y_df = split[2];
    py::object test_y_df = split[3];
    // Every later join and comparison pairs rows by position through this index.
    for (const py::object &part : {train_df, test_df, train_y_df, test_y_df})
        part.attr("reset_index")("drop"_a = true, "inplace"_a = true);

    report(callback, "SCORE_SPLIT_TRN_DATA");
    std::vector<py::object> scored =
        unpack(self.attr("_split_and_score")(score, train_df, batch_size, progress_bar), 2);
    py::object train_probabilities = scored[0], train_predictions = scored[1];
    self.attr("predicted_labels") =
        self.attr("_get_predicted_labels")(train_probabilities, train_predictions);

    encode_categoricals(self, train_df);
    py::object ddm_train = with_probabilities(self, train_df, train_probabilities);
    self.attr("ddm_features") = tk::list(ddm_train.attr("columns"));

    // Text labels count as predicted correctly whatever their letter case. Through their text form,
    // so the other values of an object column (booleans, numbers) compare by their text.
    const bool text_labels = eq(train_y_df.attr("dtype"), py::str("object"));
    py::object pd = G("pd");
    py::object str_type = builtin("str");
    auto lowered = [&](const py::object &values) {
        return values.attr("astype")(str_type).attr("str").attr("lower")();
    };
    py::object matches = text_labels
                             ? equal(lowered(pd.attr("Series")(train_predictions)), lowered(train_y_df))
                             : equal(train_predictions, train_y_df);
    py::dict to_codes;
    to_codes[py::bool_(true)] = py::int_(1);
    to_codes[py::bool_(false)] = py::int_(0);
    py::object ddm_train_y = pd.attr("Series")(matches).attr("replace")("to_replace"_a = to_codes);

    std::vector<py::object> balanced = unpack(self.attr("_balance_data")(ddm_train, ddm_train_y), 2);
    ddm_train = balanced[0];
    ddm_train_y = balanced[1];

    if (truth(optimise)) {
        self.attr("dd_model") = search(ddm_train, ddm_train_y, callback, progress_bar);
    } else {
        py::object shape = ddm_train.attr("shape");
        py::object cells = mul(getitem(shape, py::int_(0)), getitem(shape, py::int_(1)));
        py::dict initial_parameters;
        initial_parameters["random_state"] = random_state();
        initial_parameters["learning_rate"] =
            py::float_(lt(cells, py::int_(1000000)) ? 0.05 : 0.1);
        initial_parameters["n_estimators"] = py::int_(1500);
        initial_parameters["verbose"] = py::int_(0);
        initial_parameters["n_iter_no_change"] = py::int_(5);
        initial_parameters["min_samples_split"] = py::float_(0.005);
        initial_parameters["min_samples_leaf"] = py::float_(0.0005);
        initial_parameters["max_leaf_nodes"] = py::int_(10);
        report(callback, "CREATE_DRIFT_MODEL");
        // Set before training, so a failed fit leaves the new classifier on the model.
        py::object dd_model = G("GradientBoostingClassifier")(**initial_parameters);
        self.attr("dd_model") = dd_model;
        dd_model.attr("fit")(ddm_train, ddm_train_y);
    }

    report(callback, "SCORE_SPLIT_TEST_DATA");
    scored = unpack(self.attr("_split_and_score")(score, test_df, batch_size, progress_bar), 2);
    py::object test_probabilities = scored[0], test_predictions = scored[1];
    if (text_labels) {
        test_predictions = lowered(pd.attr("Series")(test_predictions));
        test_y_df = lowered(test_y_df);
    }
    self.attr("base_client_accuracy") = G("accuracy_score")(test_y_df, test_predictions);

    py::object ddm_test = with_probabilities(self, test_df, test_probabilities);
    encode_categoricals(self, ddm_test);
    py::object ddm_test_predictions = self.attr("dd_model").attr("predict")(ddm_test);
    self.attr("base_predicted_accuracy") =
        truediv(builtin("sum")(ddm_test_predictions), builtin("len")(ddm_test_predictions));
}

}  // namespace

void define_generate(ClassDef &c) {
    c.def("generate",
          {"self", "score", "input_df", {"optimise", py::bool_(true)}, {"callback", py::none()},
           {"progress_bar", py::bool_(true)}, {"batch_size", py::int_(5000)}},
          nullptr,
          [](py::object self, py::object score, py::object input_df, py::object optimise,
             py::object callback, py::object progress_bar, py::object batch_size) {
              generate(self, score, input_df, optimise, callback, progress_bar, batch_size);
          });
}

}  // namespace kestrum
