/*
 * Gates both day logs on ctx.m_timelog: with the switch off, WriteRunLog and WriteMqLog return
 * without writing anything.
 */
#include "RunLog.h"

#include "AppContext.h"
#include "LogFile.h"

void WriteRunLog(const AppContext& ctx, std::string_view message, std::string_view detail,
                 std::string_view title) {
  if (ctx.m_timelog) WriteLog(message, detail, title);
}

void WriteMqLog(const AppContext& ctx, std::string_view message, std::string_view detail,
                std::string_view title) {
  if (ctx.m_timelog) WriteMqttLog(message, detail, title);
}
