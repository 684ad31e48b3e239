"""harvinel: the three thresholds of the co-related attribute search."""


def test_thresholds_after_loading(python_in_subprocess):
    # A fresh interpreter, so no other test's assignment is seen.
    out = python_in_subprocess("""
        import types
        from service.runtime.indirect_bias.utils import harvinel
        names = [n for n in vars(harvinel) if not n.startswith("__")]
        print(names)
        print([(type(getattr(harvinel, n)).__name__, getattr(harvinel, n)) for n in names])
        print(harvinel.__file__.endswith(".so"))
    """)
    names, values, is_extension = out.splitlines()
    # Nothing imported or defined besides the three constants, set in this order.
    assert names == ("['MODEL_ACCURACY_THRESHOLD', 'CO_RELATED_ATTR_COEFF_THRESHOLD', "
                     "'CUMULATIVE_CO_RELATION_COEFF_THRESHOLD']")
    assert values == "[('float', 0.75), ('float', 0.25), ('float', 0.75)]"
    assert is_extension == "True"
