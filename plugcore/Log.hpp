// SPDX-License-Identifier: ISC
// The two log channels and the assertion reports of the plug-in model.
//
// Lines are "[plugcore] " + message + newline, on standard error, or appended to
// a capture file per channel when PLUGCORE_CAPTURE_CONSOLE_OUTPUT exists.
#pragma once

namespace PlugCore {

// Host-facing problems: missing features, badly typed options, an unknown licence.
void logPlain(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Warnings and every assertion report.
void logWarning(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

void reportAssertion(const char* condition, const char* file, int line) noexcept;
void reportAssertionWithMessage(const char* message, const char* condition, const char* file, int line) noexcept;

} // namespace PlugCore

#define PC_REPORT_ASSERTION(conditionText) \
    ::PlugCore::reportAssertion(conditionText, __FILE__, __LINE__)

// Tests an invariant where it is used; a failed test is reported and the
// caller goes on with its neutral value.
#define PC_CHECK(condition) \
    ((condition) ? true : (::PlugCore::reportAssertion(#condition, __FILE__, __LINE__), false))
