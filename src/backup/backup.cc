// Placeholder until backups land.
#include "backup/backup.h"
namespace kelmot::backup {
BackupTime lastBackup;
BackupOutcome backupNow() { return {"", Error("Backups aren't built yet.")}; }
void backups() {}
int backupCount() { return 0; }
std::string FormatBackupTime(const platform::CivilTime&) { return {}; }
}  // namespace kelmot::backup
