#include "kestrum.h"

namespace kestrum {

void define_get_probability_dataframe(ClassDef &) {}
void define_get_predicted_labels(ClassDef &) {}

}  // namespace kestrum
