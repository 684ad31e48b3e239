// CustomRandomSearch: the library's randomized search, evaluating its candidates one at a time so
// that a progress bar and the caller's callback can run between them (and the callback can stop it).
#include "kestrum.h"

namespace kestrum {

using namespace tk;

void define_custom_random_search() {
    ClassDef c("CustomRandomSearch", py::make_tuple(G("RandomizedSearchCV")));
    auto cls = c.self_ref();

    py::list required;
    required.append(py::str("estimator"));
    required.append(py::str("param_distributions"));
    c.attr("_required_parameters", required);

    // The library's get_params/clone/repr read this signature, so every parameter is kept as an
    // attribute of the same name (the base constructor stores the ones not set here).
    c.def("__init__",
          {"self", "estimator", "param_distributions",
           {"progress_bar", py::bool_(true)},
           {"callback", py::none()},
           {"n_iter", py::int_(10)},
           {"scoring", py::none()},
           {"n_jobs", py::none()},
           {"refit", py::bool_(true)},
           {"cv", py::str("warn")},
           {"verbose", py::int_(0)},
           {"pre_dispatch", py::str("2*n_jobs")},
           {"random_state", py::none()},
           {"error_score", py::str("raise")},
           {"return_train_score", py::bool_(false)},
           {"model_stage", py::none()}},
          nullptr,
          [cls](py::object self, py::object estimator, py::object param_distributions,
                py::object progress_bar, py::object callback, py::object n_iter, py::object scoring,
                py::object n_jobs, py::object refit, py::object cv, py::object verbose,
                py::object pre_dispatch, py::object random_state, py::object error_score,
                py::object return_train_score, py::object model_stage) {
              self.attr("param_distributions") = param_distributions;
              self.attr("n_iter") = n_iter;
              self.attr("random_state") = random_state;
              self.attr("progress_bar") = progress_bar;
              self.attr("callback") = callback;
              self.attr("model_stage") = model_stage;
              tk::super(*cls, self)
                  .attr("__init__")("estimator"_a = estimator,
                                    "param_distributions"_a = self.attr("param_distributions"),
                                    "n_iter"_a = self.attr("n_iter"),
                                    "random_state"_a = self.attr("random_state"),
                                    "scoring"_a = scoring, "n_jobs"_a = n_jobs, "refit"_a = refit,
                                    "cv"_a = cv, "verbose"_a = verbose,
                                    "pre_dispatch"_a = pre_dispatch, "error_score"_a = error_score,
                                    "return_train_score"_a = return_train_score);
          });

    c.def("_run_search", {"self", "evaluate_candidates"},
          "Search n_iter candidates from param_distributions",
          [](py::object self, py::object evaluate_candidates) {
              // All candidates are drawn up front, so the bar knows its total and the callback
              // can report it.
              py::list params = tk::list(G("ParameterSampler")(
                  self.attr("param_distributions"), self.attr("n_iter"),
                  "random_state"_a = self.attr("random_state")));
              py::object bar = G("tqdm")(params, "desc"_a = "Optimising Drift Detection Model...",
                                         "file"_a = G("sys").attr("stdout"), "unit"_a = "models",
                                         "dynamic_ncols"_a = true,
                                         "disable"_a = !truth(self.attr("progress_bar")));
              // The bar closes itself when its iteration ends or its iterator is released, also
              // after an early stop.
              py::iterator it = py::iter(bar);
              long idx = 0;
              for (; it != py::iterator::sentinel(); ++it, ++idx) {
                  py::object param = py::reinterpret_borrow<py::object>(*it);
                  py::object start_time = mul(G("time").attr("time")(), py::int_(1000));
                  py::list candidates;
                  candidates.append(param);
                  evaluate_candidates(candidates);
                  py::object callback = self.attr("callback");
                  if (truth(callback)) {
                      py::object stop = callback(self.attr("model_stage"),
                                                 "progress_step"_a = py::int_(idx + 1),
                                                 "progress_total_count"_a = py::int_(py::len(params)),
                                                 "start_time"_a = start_time);
                      if (truth(stop)) break;
                  }
              }
          });

    c.create();
}

}  // namespace kestrum
