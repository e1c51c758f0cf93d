#pragma once

#include <QString>

// Every key of table settings, each owned by the subsystem that uses it.
namespace corvanta::settingsKey {

inline const QString localDevice = QStringLiteral("local");
inline const QString icloudDevice = QStringLiteral("ICLOUD");

// Dialogs and localised texts
inline const QString uiLocale = QStringLiteral("ui_locale");
// Backup, integrity and trash
inline const QString backupWarnDays = QStringLiteral("backup_warn_days"); // integer, default 7
inline const QString staleDismissedDay = QStringLiteral("stale_dismissed_day");
inline const QString archiveDiskWarnDismissedIds = QStringLiteral("archive_disk_warn_dismissed_ids"); // JSON list
inline const QString archiveDiskNotifDay = QStringLiteral("archive_disk_notif_day");
inline const QString backupStaleNotifDay = QStringLiteral("backup_stale_notif_day");
inline const QString fileIssues = QStringLiteral("file_issues"); // JSON list of objects
inline const QString mirrorFoldersJson = QStringLiteral("mirror_folders_json");
inline const QString mirrorDestOverrideJson = QStringLiteral("mirror_dest_override_json");
inline const QString mirrorRawFoldersJson = QStringLiteral("mirror_raw_folders_json");
inline const QString mirrorMinIntervalDays = QStringLiteral("mirror_min_interval_days"); // integer, default 1
inline const QString mirrorLastRunAt = QStringLiteral("mirror_last_run_at"); // epoch ms, default 0
inline const QString reconcileStaleCopiesLastRun = QStringLiteral("reconcile_stale_copies_last_run");
// Application shell
inline const QString fileIssuesNotifDay = QStringLiteral("file_issues_notif_day");
inline const QString macUpdateSnoozeBuild = QStringLiteral("mac_update_snooze_build");
inline const QString macUpdateSnoozeUntil = QStringLiteral("mac_update_snooze_until");
inline const QString fdaGranted = QStringLiteral("fda_granted");
inline const QString fdaPromptShown = QStringLiteral("fda_prompt_shown_mvq3rt");
// Volumes and indexing
inline const QString mediaFoldersScanOffered = QStringLiteral("media_folders_scan_offered_v1");
// One-time: an earlier build wrote the media-folders flag without making the offer.
inline const QString mediaFoldersOfferReopened = QStringLiteral("media_folders_offer_reopened_v1");
inline const QString divergedFoldersOffered = QStringLiteral("diverged_folders_offered_v1");
inline const QString cloudFoldersOffered = QStringLiteral("cloud_folders_offered_v1");
inline const QString thumbReconnectRetryAt = QStringLiteral("thumb_reconnect_retry_at_ms");
// Thumbnails and map
inline const QString thumbIdleFileCount = QStringLiteral("thumb_idle_file_count");
inline const QString thumbIdleCheckedAt = QStringLiteral("thumb_idle_checked_at_ms");
inline const QString fileFailCounts = QStringLiteral("file_fail_counts"); // JSON object
inline const QString prefShowMapPc = QStringLiteral("pref_show_map_pc");
inline const QString mapTileUrl = QStringLiteral("map_tile_url"); // raster tile template with {z}, {x}, {y}
// Place search: the keyed geocoding service (both empty by default: nothing is built in)
// and the keyless service used while either is empty.
inline const QString geocoderBaseUrl = QStringLiteral("geocoder_base_url");
inline const QString geocoderApiKey = QStringLiteral("geocoder_api_key");
inline const QString geocoderKeylessUrl = QStringLiteral("geocoder_keyless_url");
// Phone link (per phone device id, or ICLOUD for device_name)
inline const QString deviceName = QStringLiteral("device_name");
inline const QString lastSyncHandshake = QStringLiteral("last_sync_handshake");
// When the pending deletions last reached the phone whole in a merge reply (epoch ms).
inline const QString pendingListSentAt = QStringLiteral("pending_list_sent_at");
// Catalogue store: start-up migration markers
inline const QString hashVersion = QStringLiteral("hash_v");
inline const QString hashVersionCurrent = QStringLiteral("3");
inline const QString stripDriveLetters = QStringLiteral("strip_dl_v1");
inline const QString geotagSyncBump = QStringLiteral("geotag_sync_bump_v1");
inline const QString zeroGpsToNull = QStringLiteral("zero_gps_to_null_v1");
inline const QString fixCreatedAt = QStringLiteral("fix_created_at_pc_v4");
inline const QString mediaTypeToInt = QStringLiteral("media_type_to_int_v1");
inline const QString fixPhoneCopiesMissing = QStringLiteral("fix_phone_copies_missing_v1");
inline const QString dedupeScanVsPcLocal = QStringLiteral("dedupe_scan_vs_pc_local_v1");
inline const QString fixBackupOnlyPathMismatch = QStringLiteral("fix_backup_only_path_mismatch_v1");
inline const QString cleanupDupVolCopies = QStringLiteral("cleanup_dup_vol_copies_v1");
inline const QString fixAbsBackupPaths = QStringLiteral("fix_abs_backup_paths_v1");
inline const QString rmPhantomPhoneCopies = QStringLiteral("rm_phantom_phone_copies_v1");
inline const QString rmPhantomPhoneDocCopies = QStringLiteral("rm_phantom_phone_doc_copies_v1");

} // namespace corvanta::settingsKey
