"""The gain network, layer for layer as platform/rnnoise/network.h runs it."""
import torch
from torch import nn

FEATURES, BANDS = 42, 22
INPUT_DENSE, VOICE_GRU, NOISE_GRU, DENOISE_GRU = 24, 24, 48, 96


class GainNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.input_dense = nn.Linear(FEATURES, INPUT_DENSE)
        self.voice_gru = nn.GRU(INPUT_DENSE, VOICE_GRU, batch_first=True)
        self.voice_output = nn.Linear(VOICE_GRU, 1)
        self.noise_gru = nn.GRU(INPUT_DENSE + VOICE_GRU + FEATURES, NOISE_GRU, batch_first=True)
        self.denoise_gru = nn.GRU(VOICE_GRU + NOISE_GRU + FEATURES, DENOISE_GRU, batch_first=True)
        self.gain_output = nn.Linear(DENOISE_GRU, BANDS)

    def forward(self, x):
        """x [batch, frames, 42] -> gains [batch, frames, 22], voice [batch, frames, 1]."""
        d = torch.tanh(self.input_dense(x))
        v, _ = self.voice_gru(d)
        voice = torch.sigmoid(self.voice_output(v))
        n, _ = self.noise_gru(torch.cat([d, v, x], -1))
        g, _ = self.denoise_gru(torch.cat([v, n, x], -1))
        return torch.sigmoid(self.gain_output(g)), voice
