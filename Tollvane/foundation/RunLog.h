#pragma once
// The run log and the MQTT log of the main program: day-log entries written only while the program
// INI switch timelog is on (ctx.m_timelog). The main window's methods of the same names pass here.
#include <string_view>

struct AppContext;

// WriteLog (day log "log_yyyymmdd.txt") when ctx.m_timelog is set; nothing otherwise.
void WriteRunLog(const AppContext& ctx, std::string_view message, std::string_view detail = {},
                 std::string_view title = {});

// WriteMqttLog (day log "mq_log_yyyymmdd.txt") when ctx.m_timelog is set; nothing otherwise.
void WriteMqLog(const AppContext& ctx, std::string_view message, std::string_view detail = {},
                std::string_view title = {});
