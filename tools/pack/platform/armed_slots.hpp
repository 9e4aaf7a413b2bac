// The table behind cleanup::ArmedTemporary, shared by the two cleanup
// handlers: the names of temporaries that several threads make at once,
// each known to the handler from before it exists. Plain buffers and
// lock-free atomics only, all a signal handler may touch.
//
// A thread claims a slot, writes the name, marks it `creating` and only
// then looks whether the process is ending; the handler marks the process
// ending and only then looks at the slots. In that order (both sequentially
// consistent) either the thread sees the end and makes nothing, or the
// handler sees `creating` and waits until the file exists before it removes
// it. The thread holds the cleanup signals meanwhile, so the handler never
// waits on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>
#include <thread>

namespace corvanta::pack::cleanup {

template <typename Char, std::size_t Slots, std::size_t Length>
class ArmedSlots {
 public:
  enum State : int { free_slot, claimed, creating, armed };

  static constexpr std::size_t max_length = Length - 1;

  // A slot holding `name` (at most max_length long), now `creating`,
  // waiting for one to be free; -1 when the process is ending.
  int claim(std::basic_string_view<Char> name) {
    for (;;) {
      for (std::size_t i = 0; i < Slots; ++i) {
        int expected = free_slot;
        if (!states_[i].compare_exchange_strong(expected, claimed)) continue;
        for (std::size_t k = 0; k < name.size(); ++k) names_[i][k] = name[k];
        names_[i][name.size()] = Char();
        states_[i].store(creating);
        if (ending_.load()) {
          states_[i].store(free_slot);
          return -1;
        }
        return static_cast<int>(i);
      }
      if (ending_.load()) return -1;
      std::this_thread::yield();
    }
  }

  // The file of `slot` exists (or was not made: then `release`).
  void created(int slot) { states_[slot].store(armed); }
  void release(int slot) { states_[slot].store(free_slot); }

  // The handler's side: no new file from here on; each armed name given to
  // `remove` once the file being created in its slot exists.
  template <typename Remove>
  void end(Remove remove) {
    ending_.store(true);
    for (std::size_t i = 0; i < Slots; ++i) {
      while (states_[i].load() == creating) {
      }
      if (states_[i].load() == armed) remove(names_[i]);
    }
  }

 private:
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
  std::atomic<int> states_[Slots] = {};
  std::atomic<bool> ending_{false};
  Char names_[Slots][Length];
};

}  // namespace corvanta::pack::cleanup
