// The drift detection model module: its operations are defined in several files, one per concern,
// and gathered into the class by the module body in kestrum.cpp, in the class's own order.
#pragma once

#include "toolkit.h"

namespace kestrum {

using tk::ClassDef;

// scoring.cpp: checks of the scoring function's output and batched scoring
void define_validate_score_probabilities(ClassDef &c);
void define_validate_score_predictions(ClassDef &c);
void define_split_and_score(ClassDef &c);
// classes.cpp: class inference and the probability frame
void define_get_probability_dataframe(ClassDef &c);
void define_get_predicted_labels(ClassDef &c);
// balance.cpp: oversampling of the minority target class
void define_balance_data(ClassDef &c);
// predict.cpp: scoring new records with a trained model
void define_predict(ClassDef &c);
// generate.cpp: training
void define_generate(ClassDef &c);
// archive.cpp: the drift archive
void define_create_model_tar(ClassDef &c);
// search.cpp: the class CustomRandomSearch, derived from RandomizedSearchCV
void define_custom_random_search();

}  // namespace kestrum
