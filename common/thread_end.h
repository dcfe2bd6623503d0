// Clean-up at the end of a thread for plain-data thread_local state. Such
// state (no destructor of its own) stays usable while the thread's other
// destructors run, so whatever they free late still finds it; `Done` runs
// once, when the thread that armed it ends, and must leave the state in a
// form that frees at once from then on.
#ifndef VLM_COMMON_THREAD_END_H
#define VLM_COMMON_THREAD_END_H

namespace vlm {

template <void (*Done)()>
class at_thread_end {
  public:
    // Makes sure `Done` runs when the calling thread ends.
    static void arm() { instance.armed_ = true; }

  private:
    at_thread_end() = default;
    ~at_thread_end() { Done(); }
    at_thread_end(const at_thread_end &) = delete;
    at_thread_end &operator=(const at_thread_end &) = delete;

    bool armed_ = false;
    static thread_local at_thread_end instance;
};

template <void (*Done)()>
thread_local at_thread_end<Done> at_thread_end<Done>::instance;

}  // namespace vlm

#endif
