"""Behaviours of the shared interpreter layer that show best directly."""


def test_failed_from_import_reads_like_the_interpreters(python_in_subprocess):
    out = python_in_subprocess("""
        import warnings
        import sklearn.metrics
        del sklearn.metrics.accuracy_score
        try:
            from sklearn.metrics import accuracy_score
        except ImportError as e:
            expected = (str(e), e.name, e.path)
        try:
            import service.core.entity.kestrum
        except ImportError as e:
            print((str(e), e.name, e.path) == expected)
        # the warnings filter of the module body was installed before the failing import
        print(warnings.filters[0] == ("ignore", None, DeprecationWarning, None, 0))
    """)
    assert out.split() == ["True", "True"]


def test_unpacking_errors_read_like_the_interpreters():
    import pandas as pd
    import pytest
    from service.core.entity.kestrum import DriftDetectionModel

    model = DriftDetectionModel("y", ["a"])
    frame = pd.DataFrame({"a": [1]})
    for result in [(1,), (1, 2, 3), 5]:
        try:
            first, second = result
        except (TypeError, ValueError) as e:
            expected = (type(e), str(e))
        with pytest.raises(expected[0]) as info:
            model._split_and_score(lambda batch: result, frame, 10, False)
        assert str(info.value) == expected[1]
