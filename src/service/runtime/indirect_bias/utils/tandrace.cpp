// service.runtime.indirect_bias.utils.tandrace: finds the columns co-related with a protected
// attribute from the coefficients of a model that predicts the attribute from the other columns.
#include "toolkit.h"

namespace tandrace {

using namespace tk;

namespace {

const char *const class_doc =
    "Class for utility methods related to finding co-related attributes of a given protected attribute";

const char *const find_correlation_coefficient_doc =
    "Builds logistic regression for categorical protected_attribute and linear regression for "
    "numerical protected_attribute and returns co-relation coefficients of all the features";

const char *const identifier_doc =
    "A model is built to identify co-related attributes for given protected attribute, with all the "
    "attributes as features and protected attribute as the label column\n"
    "Co-related attributes based on their co_relation coefficient in the model built.";

// The thresholds live on the harvinel module object; read them at each use.
py::object threshold(const char *name) { return G("harvinel").attr(name); }

// The frame's column names without the protected attribute and the target (first occurrence of
// each): the predictors of the coefficient model, in column order.
py::list predictor_names(const py::object &dataset, const py::object &protected_attribute,
                         const py::object &target) {
    // tolist() makes a new list, so the removals do not touch the frame. Membership is tested
    // first because remove() raises ValueError for an absent name. The order must stay that of the
    // columns: the coefficients are later matched to these names by position.
    py::list names = dataset.attr("columns").attr("values").attr("tolist")();
    if (contains(names, protected_attribute)) names.attr("remove")(protected_attribute);
    if (contains(names, target)) names.attr("remove")(target);
    return names;
}

void define_pre_processing_df(ClassDef &c) {
    // Returns the prepared frame, the caller's column names without the target, and the names of
    // the encoded columns. The target leaves the name list but stays in the frame, which is why
    // predictor_names removes it again. Columns of types that none of the three selections picks
    // up, such as booleans, are missing from the frame.
    c.def_class("pre_processing_df", {"cls", "dataset", "protected_attribute", "target"}, nullptr,
                [](py::object, py::object dataset, py::object, py::object target) -> py::object {
                    py::list headers = dataset.attr("columns").attr("values").attr("tolist")();
                    // Before any selection: a target that is no column fails here.
                    headers.attr("remove")(target);

                    auto select = [&](const char *dtype) {
                        py::list include;
                        include.append(py::str(dtype));
                        return dataset.attr("select_dtypes")("include"_a = include).attr("copy")();
                    };
                    py::object int_df = select("int64");
                    py::object float_df = select("float64");
                    py::object obj_df = select("object");

                    py::list obj_df_headers = list(obj_df.attr("columns"));
                    // Codes go into the copy; the caller's frame keeps its texts.
                    for (const py::object &col : items(obj_df_headers)) {
                        // Texts become the position of their category, counted from 0 in sorted
                        // order, and a missing value becomes -1: "red", "blue", "red", None gives
                        // 1, 0, 1, -1.
                        py::object codes =
                            getitem(obj_df, col).attr("astype")("category").attr("cat").attr("codes");
                        setitem(obj_df, col, codes);
                    }

                    py::list frames;
                    frames.append(int_df);
                    frames.append(float_df);
                    frames.append(obj_df);
                    // The columns end up grouped by type, not in the caller's order: name
                    // (object), age (int64), score (float64) becomes age, score, name. Code that
                    // pairs anything with columns by position must therefore read the names from
                    // this frame.
                    py::object final_dataset = G("pd").attr("concat")(frames, "axis"_a = 1);
                    return py::make_tuple(final_dataset, headers, obj_df_headers);
                });
}

void define_category_finder(ClassDef &c) {
    c.def_class("category_finder", {"cls", "protected_attribute", "obj_df_headers"}, nullptr,
                [](py::object, py::object protected_attribute, py::object obj_df_headers) -> py::object {
                    // Decides by the list of encoded columns because the frame itself no longer
                    // shows the difference: after encoding, a text column holds integers too. An
                    // int64 column with just the values 0 and 1 is therefore "continuous".
                    if (contains(obj_df_headers, protected_attribute)) return py::str("categorical");
                    return py::str("continuous");
                });
}

void define_find_correlation_coefficient(ClassDef &c) {
    // Returns a pair: the absolute coefficients in the order of predictor_names, and a measure of
    // fit whose direction depends on pa_type. For "categorical" it is an accuracy, where higher is
    // better; for "continuous" it is a relative error, where lower is better. Any other pa_type
    // gives None, which the caller cannot unpack; category_finder returns just these two.
    c.def_class(
        "find_correlation_coefficient", {"cls", "dataset", "protected_attribute", "target", "pa_type"},
        find_correlation_coefficient_doc,
        [](py::object, py::object dataset, py::object protected_attribute, py::object target,
           py::object pa_type) -> py::object {
            py::list features = predictor_names(dataset, protected_attribute, target);
            py::object X = getitem(dataset, features);
            py::object Y = getitem(dataset, protected_attribute);
            // No shuffling: the held-out part is the last rows, so the same data always splits alike.
            std::vector<py::object> split = unpack(
                G("train_test_split")(X, Y, "test_size"_a = 0.20, "random_state"_a = 0, "shuffle"_a = false), 4);
            // train_test_split returns both parts of X and then both parts of Y, so the references
            // must be bound in this order.
            const py::object &x_train = split[0], &x_test = split[1], &y_train = split[2], &y_test = split[3];

            if (eq(pa_type, py::str("categorical"))) {
                py::object model = G("LogisticRegression")();
                model.attr("fit")(X, Y);
                // Signs are dropped because the strength of a column matters and not its
                // direction. The caller also divides by the sum of these values, and with signs
                // kept 0.5 and -0.5 would add up to 0.
                py::list coef;
                // With more than two classes, the row of the first class.
                for (const py::object &value : items(getitem(model.attr("coef_"), py::int_(0))))
                    coef.append(G("abs")(value));
                py::object y_pred = model.attr("predict")(x_test);
                py::object accuracy = G("metrics").attr("accuracy_score")(y_test, y_pred);
                return py::make_tuple(coef, accuracy);
            }
            if (eq(pa_type, py::str("continuous"))) {
                py::object model = G("LinearRegression")();
                // The coefficients come from the leading 80 percent of the rows, and the error
                // below is measured on the remaining ones.
                model.attr("fit")(x_train, y_train);
                py::list coef;
                for (const py::object &value : items(model.attr("coef_"))) coef.append(G("abs")(value));
                py::object y_pred = model.attr("predict")(x_test);
                py::object rmse = G("np").attr("sqrt")(G("metrics").attr("mean_squared_error")(y_test, y_pred));
                // Dividing by the spread of the held-out values makes the error independent of the
                // column's unit: an error of 4 against a deviation of 10 gives 0.4, and 12 against
                // 10 gives 1.2. stdev needs at least two values, so the frame must have six rows
                // or more; five leave a single held-out row.
                py::object std_deviation = G("statistics").attr("stdev")(y_test);
                return py::make_tuple(coef, truediv(rmse, std_deviation));
            }
            return py::none();
        });
}

void define_co_related_attributes_identifier(ClassDef &c) {
    // Narrows the columns in stages: reject a poor model, turn coefficients into shares, cut by
    // mean and deviation, keep the five largest, then apply the individual threshold or, failing
    // that, the cumulative one. An empty list is the regular answer when the model is poor or no
    // column qualifies.
    c.def_class(
        "co_related_attributes_identifier",
        {"cls", "final_dataset", "headers", "obj_df_headers", "protected_attribute", "target"}, identifier_doc,
        [](py::object cls, py::object final_dataset, py::object, py::object obj_df_headers,
           py::object protected_attribute, py::object target) -> py::object {
            py::object pa_type = cls.attr("category_finder")(protected_attribute, obj_df_headers);
            py::object fit = cls.attr("find_correlation_coefficient")(final_dataset, protected_attribute, target,
                                                                       pa_type);
            std::vector<py::object> result = unpack(fit, 2);
            py::object coefficients = result[0];
            if (eq(pa_type, py::str("categorical"))) {
                // The two measures point in opposite directions, so the tests do too: an accuracy
                // below its threshold is refused, while one equal to it passes.
                if (lt(result[1], threshold("MODEL_ACCURACY_THRESHOLD"))) return py::list();
            } else {
                // Strict: an error of exactly 1, or one that is not a number, passes.
                if (gt(result[1], py::int_(1))) return py::list();
            }

            // Shares of the summed absolute coefficients.
            py::object total = G("sum")(coefficients);
            py::list coef;
            for (const py::object &value : items(coefficients)) coef.append(truediv(G("float")(value), total));

            // The same call on the same frame as in find_correlation_coefficient, so names[i]
            // belongs to coef[i]. A change to the predictors of one must be made in the other.
            py::list names = predictor_names(final_dataset, protected_attribute, target);

            // The cut: one deviation below the mean, or above it when that is not positive.
            py::object meu = G("statistics").attr("mean")(coef);
            // stdev raises for a single value, so at least two predictor columns are needed.
            py::object sigma = G("statistics").attr("stdev")(coef);
            // Shares 0.5, 0.25, 0.25 have mean 0.333 and deviation 0.144, so the cut is 0.189 and
            // all three pass. Shares 0.9, 0.05, 0.05 have deviation 0.491, the difference is
            // negative, and the cut 0.824 leaves only the first.
            py::object tau = gt(sub(meu, sigma), py::int_(0)) ? sub(meu, sigma) : add(meu, sigma);

            py::dict correlated_features_info;
            std::vector<py::object> name_items = items(names);
            for (size_t idx = 0; idx < name_items.size(); ++idx) {
                py::object share = getitem(coef, py::int_(idx));
                // Strictly greater, so four equal shares of 0.25 with deviation 0 and a cut of
                // 0.25 all drop out, and the result is empty.
                if (gt(share, tau)) setitem(correlated_features_info, name_items[idx], share);
            }

            // Largest first; the sort is stable, so equal shares keep predictor order.
            py::object by_share = function("<lambda>", {"x"}, nullptr,
                                           [](py::object x) { return getitem(x, py::int_(1)); });
            py::object ranked = G("sorted")(correlated_features_info.attr("items")(), "key"_a = by_share,
                                            "reverse"_a = true);
            // Filling a new dict from the sorted pairs makes its insertion order the ranking. The
            // loops below rely on this when they take the leading entries.
            correlated_features_info = py::dict();
            for (const py::object &item : items(ranked)) {
                std::vector<py::object> kv = unpack(item, 2);
                setitem(correlated_features_info, kv[0], kv[1]);
            }

            py::dict top;
            size_t taken = 0;
            for (const py::object &item : items(correlated_features_info.attr("items")())) {
                if (taken == 5) break;
                std::vector<py::object> kv = unpack(item, 2);
                // Rounded before the threshold tests, so 0.12346 is compared, and later reported,
                // as 0.1235.
                setitem(top, kv[0], G("round")(G("float")(kv[1]), 4));
                ++taken;
            }
            correlated_features_info = top;

            py::dict updated_correlated_features_info;
            for (const py::object &item : items(correlated_features_info.attr("items")())) {
                std::vector<py::object> kv = unpack(item, 2);
                // A share equal to the threshold passes. As soon as one column passes here, the
                // weaker ones of the top five are dropped and the cumulative rule is not tried.
                if (ge(kv[1], threshold("CO_RELATED_ATTR_COEFF_THRESHOLD")))
                    setitem(updated_correlated_features_info, kv[0], kv[1]);
            }

            py::dict co_related_features;
            if (py::len(updated_correlated_features_info) > 0) {
                co_related_features = updated_correlated_features_info;
            } else {
                // No column stands out on its own: take the leading ones until they add up.
                py::object total_weight = py::int_(0);
                for (const py::object &item : items(correlated_features_info.attr("items")())) {
                    std::vector<py::object> kv = unpack(item, 2);
                    // With a cumulative threshold of, say, 0.5, shares of 0.2, 0.2 and 0.15 reach
                    // 0.55 at the third column and the loop stops there.
                    total_weight = add(total_weight, kv[1]);
                    setitem(co_related_features, kv[0], kv[1]);
                    if (py::len(co_related_features) == 5 ||
                        ge(total_weight, threshold("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD")))
                        break;
                }
                // The loop can also end because the columns ran out. If their sum is still too
                // small, the collected columns are discarded together, so a partial set is not
                // reported.
                if (lt(total_weight, threshold("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD")))
                    co_related_features = py::dict();
            }
            return cls.attr("get_co_relation_information")(co_related_features);
        });
}

void define_get_co_relation_information(ClassDef &c) {
    // Turns the name-to-share dict into a list of records in ranking order. pellorin's
    // validate_correlated_attributes accepts this shape, a dict with a "correlation_value", and it
    // accepts the empty list given for no columns.
    c.def_class("get_co_relation_information", {"cls", "co_related_features"}, nullptr,
                [](py::object, py::object co_related_features) -> py::object {
                    py::list co_relation_information;
                    if (py::len(co_related_features) > 0) {
                        for (const py::object &item : items(co_related_features.attr("items")())) {
                            std::vector<py::object> kv = unpack(item, 2);
                            py::dict feature_info;
                            feature_info["feature"] = kv[0];
                            feature_info["correlation_value"] = kv[1];
                            co_relation_information.append(feature_info);
                        }
                    }
                    return co_relation_information;
                });
}

void define_get_co_related_attributes_list(ClassDef &c) {
    // Reads back the names from records of the shape that get_co_relation_information builds, in
    // the same order. A record without "feature" adds None and does not raise.
    c.def_class("get_co_related_attributes_list", {"cls", "correlations"}, nullptr,
                [](py::object, py::object correlations) -> py::object {
                    py::list attributes_list;
                    for (const py::object &correlation : items(correlations))
                        attributes_list.append(correlation.attr("get")("feature"));
                    return attributes_list;
                });
}

// A protected attribute that the preparation dropped for its element type has no model to be
// fitted for; left alone it would fail later with a bare KeyError of its name. A name that is no
// column of the caller's frame at all keeps that KeyError.
void refuse_dropped_attribute(const py::object &dataset, const py::object &final_dataset,
                              const py::object &protected_attribute) {
    // Membership in a frame tests its column names. A boolean column is in the caller's frame but
    // not in the prepared one, so it reaches the message below.
    if (!contains(dataset, protected_attribute) || contains(final_dataset, protected_attribute)) return;
    raise(ValueError(),
          format("The protected attribute {!r} is of the element type '{}', which the data preparation "
                 "drops: it keeps only columns of the element types int64, float64 and object, and "
                 "pandas' nullable Int64 and Float64. Convert "
                 "the column before the call, for example with astype(object) for texts, categories "
                 "or booleans, or astype('int64') or astype('float64') for numbers.",
                 protected_attribute, getitem(dataset, protected_attribute).attr("dtype")));
}

void define_find_co_related_attributes(ClassDef &c) {
    // Runs the whole search: prepare the frame, refuse a dropped attribute, fit and select. The
    // refusal has to sit between the other two, because it needs the prepared frame and must come
    // before the model looks up the attribute's column.
    c.def_class("find_co_related_attributes", {"cls", "dataset", "protected_attribute", "target"}, nullptr,
                [](py::object cls, py::object dataset, py::object protected_attribute,
                   py::object target) -> py::object {
                    std::vector<py::object> prepared =
                        unpack(cls.attr("pre_processing_df")(dataset, protected_attribute, target), 3);
                    refuse_dropped_attribute(dataset, prepared[0], protected_attribute);
                    return cls.attr("co_related_attributes_identifier")(prepared[0], prepared[1], prepared[2],
                                                                        protected_attribute, target);
                });
}

void body() {
    import_as("pandas", "pd");
    import("statistics");
    import_as("numpy", "np");
    // Imports the module and not its constants, so a threshold changed on harvinel takes effect at
    // the next call.
    from_import("service.runtime.indirect_bias.utils", {"harvinel"});
    from_import("sklearn.linear_model", {"LogisticRegression", "LinearRegression"});
    from_import("sklearn.model_selection", {"train_test_split"});
    from_import("sklearn", {"metrics"});

    // The methods find each other through cls when called, so a subclass can replace a stage, such
    // as category_finder, and find_co_related_attributes will use it.
    ClassDef c("CoRelationsUtil", py::tuple(), class_doc);
    define_pre_processing_df(c);
    define_category_finder(c);
    define_find_correlation_coefficient(c);
    define_co_related_attributes_identifier(c);
    define_get_co_relation_information(c);
    define_get_co_related_attributes_list(c);
    define_find_co_related_attributes(c);
    c.create();
}

}  // namespace
}  // namespace tandrace

TK_MODULE(tandrace, "service.runtime.indirect_bias.utils.tandrace", tandrace::body)
