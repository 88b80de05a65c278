// Long calls that Ctrl-C can stop.
//
// The work runs on a thread of its own while the calling thread, without the
// GIL, waits for it and looks for signals every few milliseconds: a Ctrl-C
// raises KeyboardInterrupt at once, however long the read or calibration
// would still take. The work is then told to stop (`stop` turns true); work
// that cannot stop midway (one file's read) runs to its end in the background
// and its result is freed there.
#ifndef KORVEL_PYTHON_INTERRUPT_H_
#define KORVEL_PYTHON_INTERRUPT_H_

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace korvel_python {

// Set once the caller has gone: the work should end as soon as it can, and
// touch no Python object any more.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Runs `work(stop)` to its result, rethrowing its exception. Needs the GIL;
// releases it while waiting. `work` must own everything it uses (capture by
// value or shared pointer): after an interrupt it outlives this call.
template <typename Work>
auto run_interruptibly(Work work) -> decltype(work(std::declval<const StopFlag&>())) {
  using Value = decltype(work(std::declval<const StopFlag&>()));
  StopFlag stop = make_stop_flag();
  std::packaged_task<Value()> task([work = std::move(work), stop]() mutable { return work(stop); });
  std::future<Value> done = task.get_future();
  std::thread(std::move(task)).detach();
  constexpr auto kSignalCheck = std::chrono::milliseconds(20);
  while (true) {
    bool ready = false;
    {
      pybind11::gil_scoped_release nogil;
      ready = done.wait_for(kSignalCheck) == std::future_status::ready;
    }
    if (ready) break;
    if (PyErr_CheckSignals() != 0) {
      stop->store(true);
      throw pybind11::error_already_set();
    }
  }
  return done.get();
}

}  // namespace korvel_python

#endif  // KORVEL_PYTHON_INTERRUPT_H_
