// The command client: one method per page command, each sending its named arguments. Built over
// the bridge's `invoke` so that no page spells a command name or an argument name itself.

// name: argument names; a trailing "?" marks an optional argument sent as null when absent.
const COMMANDS = {
  // start-up and settings
  get_bootstrap: [], save_config: ['config'], reset_hotkeys: [], suspend_hotkeys: ['suspend'],
  onboarding: ['step'], preview_file_name: ['pattern'], privacy_clear_text: [], diagnostics: [],
  client_error: ['context', 'message'], settings_backups: [], settings_export_name: [],
  settings_reset: [], settings_export: ['path'], settings_import_preview: ['path'],
  settings_import_apply: ['path'],
  // capture
  capture: ['mode'], capture_delayed: ['mode', 'seconds'], get_capture: ['id'],
  capture_copy: ['id'], capture_save: ['id'], capture_copy_file: ['id'],
  capture_delete_file: ['id'], capture_reveal: ['id'], capture_pin: ['id'],
  capture_save_as: ['id', 'path'], capture_save_name: ['id'], export_formats: [], export_estimate: ['options'],
  close_preview: [], preview_ready: ['query'], toolbar_menu: ['open'], capture_apps: [],
  app_quit: [],
  // files and shell
  open_folder: ['kind'], open_external: ['target'], copy_text: ['text'], copy_secret: ['text'],
  copy_text_rich: ['text', 'html?'], open_text_action: ['kind', 'value'],
  // drag-out
  drag_capture: ['id'], drag_history: ['ids'], drag_recording: ['id'],
  // pins and presentation
  pin_clipboard: [], present: [], pins_close_all: [], pins_release: [], pin_last: [],
  pin_reopen: [],
  // phone
  phone_status: [], phone_new_key: [], phone_forget_devices: [],
  // history
  history_list: ['query'], history_stats: [], history_copy: ['id'], history_pin: ['id'],
  history_delete: ['id'], history_reveal: ['id'], history_edit_state: ['id'],
  history_favorite: ['id', 'favorite'], history_tags: ['id', 'tags'],
  history_save_name: ['id'], history_save_as: ['id', 'path'], history_clear: ['includeFavorites'],
  history_bulk: ['ids', 'action'], history_export_pdf: ['ids', 'path'],
  history_export_folder: ['ids', 'dir'], history_copy_files: ['ids'],
  history_bug_report: ['ids', 'path'], history_set_edit: ['id', 'base', 'doc'], history_view: ['id'],
  // collections
  collection_create: ['name', 'ids'], collection_rename: ['id', 'name'],
  collection_delete: ['id'], collection_add: ['id', 'ids'], collection_remove: ['id', 'ids'],
  collections_of: ['id'], capture_to_collection: ['id', 'collection'],
  collection_export: ['id', 'format', 'path'],
  // editor
  editor_open: ['capture?', 'seams?', 'history?'], faces_detect: ['capture?', 'history?'],
  redact_find: ['lines', 'faces?'],
  // recordings
  gif_info: ['id'], gif_copy: ['id'], gif_reveal: ['id'], gif_delete: ['id'],
  gif_save_as: ['id', 'path'], gif_stop: [], gif_trim: ['id', 'startMs', 'endMs'],
  // interval capture
  interval_start: ['every', 'count', 'area'], interval_stop: [], interval_status: [],
  // updates
  update_status: [], update_check_now: [], update_install_now: [], update_dismiss: ['version'],
  update_open: ['target'],
  // step recorder
  steps_state: [], steps_start: [], steps_stop: [], steps_discard: [],
  steps_set_text: ['uid', 'text'], steps_set_title: ['title'], steps_delete: ['uid'],
  steps_move: ['uid', 'up'], steps_export: ['format', 'path'],
  // text recognition
  ocr_capture: ['id'], capture_codes: ['id'], ocr_history: ['id', 'force'], ocr_languages: [], ocr_structure: ['lines'],
  // viewer
  viewer_state: [], viewer_go: ['delta'], viewer_open: ['path'], viewer_launch: ['path'],
  viewer_reveal: ['expect?'], viewer_delete: ['expect?'],
  // shell integration
  integration_status: [], integration_set: ['kind', 'on'], open_default_apps: [],
  // colours
  colors_set: ['colors'], color_pick: [],
  // clean desktop
  clean_status: [], clean_set_icons: ['hidden?'], clean_open_notifications: [],
  // background removal
  matting_status: [], matting_install: [], matting_cancel: [], matting_remove: [],
  matting_cutout_cancel: [],
  // QR codes
  qr_preview: ['content', 'style'], qr_copy_png: ['content', 'style'],
  qr_copy_svg: ['content', 'style'], qr_save: ['content', 'style', 'path', 'format'],
  qr_save_vcf: ['vcf', 'path'],
  // watermark
  watermark_layer: ['spec', 'width', 'height'], watermark_logo: ['image'],
  watermark_import_logo: ['path'],
};

// Commands whose request is a raw body (a PNG) with optional "x-zv-" headers.
const RAW_COMMANDS = ['editor_export', 'viewer_edit', 'matting_cutout', 'drag_viewer'];

// Arguments given as false when absent.
const FALSE_WHEN_ABSENT = { ocr_history: ['force'] };

export const COMMAND_NAMES = Object.freeze([...Object.keys(COMMANDS), ...RAW_COMMANDS].sort());

function camel(name) { return name.replace(/_([a-z])/g, (_, c) => c.toUpperCase()); }

/**
 * The client over `invoke(command, args, options)`. Each method takes one object of named
 * arguments ({id: 3}); a raw command takes the bytes and an object of headers.
 */
export function makeClient(invoke) {
  const client = {};
  for (const [name, params] of Object.entries(COMMANDS)) {
    client[camel(name)] = (given = {}) => {
      const args = {};
      for (const param of params) {
        const optional = param.endsWith('?');
        const key = optional ? param.slice(0, -1) : param;
        if (given[key] !== undefined) args[key] = given[key];
        else if (optional) args[key] = null;
        else if (FALSE_WHEN_ABSENT[name]?.includes(key)) args[key] = false;
      }
      return invoke(name, args);
    };
  }
  for (const name of RAW_COMMANDS) {
    client[camel(name)] = (bytes, headers = {}) => invoke(name, bytes, { headers });
  }
  // A failed report of a page error is not worth a second report.
  const report = client.clientError;
  client.clientError = (given) => Promise.resolve(report(given)).catch(() => null);
  return Object.freeze(client);
}
