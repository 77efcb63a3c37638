// Test points: a process whose ZJRFH_KILL_AT names a point kills itself with SIGKILL there,
// and one whose ZJRFH_STOP_AT names it stops itself with SIGSTOP there (to be continued or
// killed by the test), so that the tests can stop a unit of work at the exact step they
// examine.
#pragma once

namespace qrv::rfh {

// Points: "after-commit-record" (several files: the commit record is durable, no undo row
// has been removed yet); "before-commit-sync" (the removal of the undo rows is committed and
// visible to others but its WAL not yet synced); "after-commit-sync" (synced, the record
// locks still held and, for several files, the commit record not yet forgotten);
// "sync-leader" (a process leads a shared sync of a file: it holds the leader's lock and has
// not yet looked which commits its sync will cover); "mirror-before-sync" (the mirror got a
// syncpoint flow and has acted on none of it); "mirror-before-decision" (the same for the
// decision flow of a unit it has prepared: "PREPARED" went).
void kill_point(const char* name);

}  // namespace qrv::rfh
