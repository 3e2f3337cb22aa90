// Module wiring grows here.
namespace qd::app {
int app_version_major() { return 2; }
}
