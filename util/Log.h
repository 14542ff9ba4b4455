#pragma once
// Logging through g_Logger. Unit tests run without a logger, so every call
// is a no-op until setupLogger has created it.

#include <spdlog/spdlog.h>

#include "util/ProcessGlobals.h"

template <typename... Args>
void LogInfo(spdlog::format_string_t<Args...> fmt, Args&&... args)
{
    if (g_Logger) g_Logger->info(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void LogWarning(spdlog::format_string_t<Args...> fmt, Args&&... args)
{
    if (g_Logger) g_Logger->warn(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void LogError(spdlog::format_string_t<Args...> fmt, Args&&... args)
{
    if (g_Logger) g_Logger->error(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void LogCritical(spdlog::format_string_t<Args...> fmt, Args&&... args)
{
    if (g_Logger) g_Logger->critical(fmt, std::forward<Args>(args)...);
}
