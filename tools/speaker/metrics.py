"""Equal error rate of a set of same-speaker and different-speaker scores."""
import numpy as np


def eer(same, different):
    """The rate at which the false rejections of `same` equal the false acceptances of `different`."""
    same = np.asarray(same, np.float64)
    different = np.asarray(different, np.float64)
    thresholds = np.unique(np.concatenate([same, different]))
    frr = np.searchsorted(np.sort(same), thresholds, side="left") / len(same)
    far = 1 - np.searchsorted(np.sort(different), thresholds, side="left") / len(different)
    i = int(np.argmin(np.abs(frr - far)))
    return float((frr[i] + far[i]) / 2)
