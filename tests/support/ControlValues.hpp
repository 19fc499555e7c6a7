// SPDX-License-Identifier: ISC
// The leveler's control values as hosts and the tool set them, in port
// order (PreGain, Threshold Peak, Threshold RMS, Listen): one place for the
// hosted, render, lilv and ABI tests. The model keeps its own copy, as the
// oracle it is.
#pragma once

constexpr int kControlCount = 4;
constexpr float kDefaults[kControlCount] = { 0.0f, 0.0f, -12.0f, 1.0f };
constexpr float kInit[kControlCount] = { 0.0f, 0.0f, 0.0f, 1.0f };
constexpr float kTuned[kControlCount] = { 6.0f, -4.0f, -18.0f, 1.0f };
