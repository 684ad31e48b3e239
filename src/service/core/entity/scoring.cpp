#include "kestrum.h"

namespace kestrum {

void define_validate_score_probabilities(ClassDef &) {}
void define_validate_score_predictions(ClassDef &) {}
void define_split_and_score(ClassDef &) {}

}  // namespace kestrum
