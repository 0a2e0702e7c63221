import numpy as np
import pytest


@pytest.fixture
def two_by_two():
    """Two individuals, intake at days 0 and 10."""
    return np.array([[2000.0, 2500.0], [2600.0, 2100.0]])
