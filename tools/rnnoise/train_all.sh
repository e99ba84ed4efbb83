#!/usr/bin/env bash
# Builds training examples, trains the gain network and writes platform/rnnoise/weights.cpp.
# Usage: tools/rnnoise/train_all.sh [SEQUENCES=1500] [MINUTES=30]
# Needs the training packages (tools/deps.sh training) and ../shared/data; work files go to
# tools/out/ (not committed). At most 3 worker processes / threads (NUVELA_TRAIN_THREADS lowers it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/tools/out
mkdir -p "$out"
py=/usr/bin/python3
$py "$root/tools/rnnoise/dataset.py" "$out/rnnoise_train.npz" "${1:-1500}" "${NUVELA_TRAIN_THREADS:-3}"
$py "$root/tools/rnnoise/train.py" "$out/rnnoise_train.npz" "$out/rnnoise.pt" "${2:-30}"
$py "$root/tools/rnnoise/export_weights.py" "$out/rnnoise.pt"
