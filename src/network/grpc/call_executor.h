// The executor a call's handler coroutine runs on.
//
// It wraps the server's Asio executor and adds two things:
//
//  * A per-call gate (a recursive mutex) held while any part of the handler
//    runs, so that the parts never overlap and the call's cancellation can be
//    delivered from another thread. This replaces a strand per call, whose
//    dispatch would hop to another thread at the start of every call.
//  * Inline start: a gRPC callback that owns the gate (CallGate::Enter) may
//    run the handler at once on its own thread. A short handler (one that
//    completes without waiting) then answers without any thread hand-over;
//    a handler that waits resumes on the wrapped executor.
//
// Work submitted with blocking.never (asio::post, await_callback) always goes
// to the wrapped executor; `immediate()` makes an executor that runs what it
// gets inline, for a completion handler that only releases the call.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

namespace quorvane::network::grpc {

class CallGate {
 public:
  // Holds the gate on this thread for the scope: work dispatched to the
  // call from inside runs inline.
  class Enter {
   public:
    explicit Enter(CallGate& gate) : lock(gate.mutex), previous(current) { current = &gate; }
    ~Enter() { current = previous; }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    std::unique_lock<std::recursive_mutex> lock;
    CallGate* previous;
  };

  bool held_here() const { return current == this; }

 private:
  std::recursive_mutex mutex;
  static inline thread_local CallGate* current = nullptr;
};

class CallExecutor {
 public:
  enum class Mode { possibly, never, immediate };

  CallExecutor(asio::any_io_executor inner, std::shared_ptr<CallGate> gate, Mode mode = Mode::possibly)
      : inner(std::move(inner)), gate(std::move(gate)), mode(mode) {}

  CallExecutor immediate() const { return CallExecutor(inner, gate, Mode::immediate); }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context_as<asio::execution_context&>);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return mode == Mode::never ? asio::execution::blocking_t(asio::execution::blocking.never)
                               : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  CallExecutor require(asio::execution::blocking_t::never_t) const {
    return CallExecutor(inner, gate, mode == Mode::immediate ? Mode::immediate : Mode::never);
  }
  CallExecutor require(asio::execution::blocking_t::possibly_t) const {
    return CallExecutor(inner, gate, mode == Mode::immediate ? Mode::immediate : Mode::possibly);
  }
  CallExecutor prefer(asio::execution::outstanding_work_t::tracked_t t) const {
    // Work run in place never waits for the executor: not counted (the count
    // is one atomic all threads of the executor share).
    if (mode == Mode::immediate) return *this;
    return CallExecutor(asio::prefer(inner, t), gate, mode);
  }
  CallExecutor prefer(asio::execution::outstanding_work_t::untracked_t t) const {
    return CallExecutor(asio::prefer(inner, t), gate, mode);
  }
  CallExecutor prefer(asio::execution::relationship_t::fork_t r) const {
    return CallExecutor(asio::prefer(inner, r), gate, mode);
  }
  CallExecutor prefer(asio::execution::relationship_t::continuation_t r) const {
    return CallExecutor(asio::prefer(inner, r), gate, mode);
  }

  template <class F>
  void execute(F&& f) const {
    if (mode == Mode::immediate || (mode == Mode::possibly && gate->held_here())) {
      std::forward<F>(f)();
      return;
    }
    auto run = [gate = gate, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
      CallGate::Enter entered(*gate);
      std::move(f)();
    };
    if (mode == Mode::never) {
      asio::execution::execute(asio::require(inner, asio::execution::blocking.never), std::move(run));
    } else {
      asio::execution::execute(asio::prefer(inner, asio::execution::blocking.possibly), std::move(run));
    }
  }

  friend bool operator==(const CallExecutor& a, const CallExecutor& b) noexcept {
    return a.gate == b.gate && a.mode == b.mode && a.inner == b.inner;
  }
  friend bool operator!=(const CallExecutor& a, const CallExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner;
  std::shared_ptr<CallGate> gate;
  Mode mode;
};

}  // namespace quorvane::network::grpc
