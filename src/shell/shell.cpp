// The webview application shell grows here; this file keeps the library non-empty meanwhile.
namespace qd::shell {
int shell_version() { return 1; }
}
