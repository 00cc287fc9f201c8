#pragma once
// The waiting-title fetch: asks the cloud for the titles customers handed in for this tax disk and
// lists every one that has a name in the pending list. Message 1134 starts one fetch on a worker
// of the automatic-invoicing form (GetDKTitleThread); MakeWaitTitleWork gives the form's hook.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "AppContext.h"

namespace titles {

// The form's state that the fetch reads and moves.
struct WaitTitleState {
  Guarded<std::string>& serial;      // m_waitTitleSerial
  Guarded<std::string>& lastSerial;  // m_waitTitleLastSerial
  std::mutex& mutex;                 // held while the serials are compared and moved
  bool log;                          // m_timelog
};

// Where the titles go: (name, remark, title record, save).
using PendingTitleSink =
    std::function<void(const std::string& name, const std::string& remark, const std::string& record, bool save)>;

// One fetch (the body of GetDKTitleThread). The busy flag is kept by the form's worker.
void FetchWaitingTitles(AppContext& ctx, WaitTitleState state, const PendingTitleSink& sink);

// The local time as "yyyy-mm-dd hh:mm:ss".
std::string NowText();

// The hook of message 1134 for the automatic-invoicing form (ZDKPHooks::waitTitleWork):
//   hooks.waitTitleWork = titles::MakeWaitTitleWork<TfrmZDKP>(ctx, [page](auto&... a) {...});
// Form is any type with m_waitTitleSerial, m_waitTitleLastSerial, m_titleMutex and m_timelog.
template <typename Form>
std::function<void(Form&)> MakeWaitTitleWork(AppContext& ctx, PendingTitleSink sink) {
  return [&ctx, sink](Form& form) {
    FetchWaitingTitles(ctx, WaitTitleState{form.m_waitTitleSerial, form.m_waitTitleLastSerial, form.m_titleMutex,
                                           static_cast<bool>(form.m_timelog)},
                       sink);
  };
}

}  // namespace titles
