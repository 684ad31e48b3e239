// DriftDetectionModel._predict: scores new records with a trained drift detection model.
#include "kestrum.h"

namespace kestrum {

using namespace tk;

namespace {

py::list frames(const py::object &left, const py::object &right) {
    py::list out;
    out.append(left);
    out.append(right);
    return out;
}

py::object predict(py::object self, py::object input_df, py::object probability_column_name) {
    py::object new_input = input_df.attr("dropna")("subset"_a = self.attr("feature_columns"));
    // Aligns the records with the probability frame, which carries the default index.
    new_input.attr("reset_index")("drop"_a = true, "inplace"_a = true);

    // The drift model sees the categorical columns encoded as in training; the result keeps the
    // caller's raw values.
    py::object encoded_df = new_input.attr("copy")();
    for (const py::object &name : items(self.attr("categorical_columns"))) {
        py::object encoder = G("LabelEncoder")();
        encoder.attr("fit")(getitem(self.attr("categorical_map"), name));
        setitem(encoded_df.attr("loc"), py::make_tuple(py::slice(), name),
                encoder.attr("transform")(getitem(encoded_df, name)));
    }

    py::object pd = G("pd");
    py::object prob_df = self.attr("_get_probability_dataframe")(
        G("np").attr("stack")(getitem(encoded_df, probability_column_name)));
    encoded_df = pd.attr("concat")(frames(encoded_df, prob_df), "axis"_a = 1);
    py::object output_df = pd.attr("concat")(frames(new_input.attr("copy")(), prob_df), "axis"_a = 1);

    // The classifier is asked twice on the same selection, in the trained column order.
    py::object ddm_input = getitem(encoded_df, self.attr("ddm_features"));
    py::object dd_model = self.attr("dd_model");
    setitem(output_df, py::str("prediction"), dd_model.attr("predict")(ddm_input));
    setitem(output_df, py::str("prediction_confidence"),
            G("np").attr("max")(dd_model.attr("predict_proba")(ddm_input), "axis"_a = 1));
    return output_df;
}

}  // namespace

void define_predict(ClassDef &c) {
    c.def("_predict", {"self", "input_df", "probability_column_name"}, nullptr,
          [](py::object self, py::object input_df, py::object probability_column_name) {
              return predict(self, input_df, probability_column_name);
          });
}

}  // namespace kestrum
