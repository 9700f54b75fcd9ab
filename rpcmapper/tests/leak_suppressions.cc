// The leak checker of the sanitized test build reads this list.  libtirpc
// 1.3.3's client side of the port mapper protocol leaks the server address
// it looks up on every call of these entry points (inside the library's
// own handle lookup).  Only the test process uses them; the daemon is a
// separate program and its leaks are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:rpcb_getaddr\n"
         "leak:rpcb_getmaps\n"
         "leak:rpcb_gettime\n"
         "leak:rpcb_rmtcall\n"
         "leak:clnt_tp_create_timed\n"
         "leak:pmap_set\n";
}

// libtirpc has no frame pointers, so the fast unwinder stops inside it and
// the entry points above would never show in a leak's stack.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
