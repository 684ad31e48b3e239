"""LIME explainer for tabular data.

Stand-in for the surrounding package's module of the same name, which is not
available in this build; it carries only what the explanation front end calls:
the constructor with the configuration, is_valid() and explain().

It derives from BaseExplainer, the interface of the explainers. That import is
safe: lumivane loads only the explain configuration module, never the front
end or this module.
"""

from velquor_utils.explainability.explainers.lumivane import BaseExplainer


class LimeTabularExplainer(BaseExplainer):
    """Explains one tabular data row."""

    def __init__(self, explain_config):
        super().__init__(explain_config)

    def is_valid(self):
        return True

    def explain(self, data_row, predict_proba):
        return {"data_row": data_row, "response": predict_proba([data_row])}
