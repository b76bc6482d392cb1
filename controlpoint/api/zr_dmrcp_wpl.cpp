#include "zr_dmrcp_wpl.h"

#include <cstring>
#include <string>
#include <string_view>

#include "upnp_client_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_xml.h"
#include "zr_dmrcp.h"
#include "zr_dmrcp_queue.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_wpl.h"

namespace {

const char k_item_start[] = "<media";
const char k_item_end[] = "</media>";
constexpr size_t k_item_end_length = sizeof k_item_end - 1;

void free_job(zr_wpl_job *job) {
  if (!job) return;
  zr_lcx__free(job->queue_id);
  upnp_free_impl(job);
}

zr_wpl_job *new_job(zr_context ctx, void *handle, uint32_t chunk_size) {
  zr_wpl_job *job = static_cast<zr_wpl_job *>(upnp_calloc_impl(1, sizeof(zr_wpl_job)));
  if (!job) return nullptr;
  job->context = ctx;
  job->handle = handle;
  job->format = 0;
  job->device_index = -1;
  job->chunk_size = chunk_size ? chunk_size : ZR_WPL_DEFAULT_CHUNK;
  return job;
}

int32_t start_handler(zr_wpl_job *job) {
  if (upnp_start_thread(importWpl, job, ZR_WPL_THREAD_CLASS)) return UPNP_CLIENT_OK;
  upnp_log_err_impl(LOG_PLUGIN, "LCX: Cannot start the WPL handler thread");
  free_job(job);
  return UPNP_CLIENT_FAILED;
}

// The text of the QueueID element the job carries, for the playlist title.
std::string queue_id_value(const char *element) {
  upnp_xml_node *tree = upnp_xml_parse(element ? element : "");
  const char *value = upnp_xml_find_tag_value(tree, "QueueID");
  std::string text = value ? value : "";
  upnp_xml_release(tree);
  return text;
}

// One BrowseQueue page from start; the parsed answer or null.
upnp_xml_node *browse_page(const zr_wpl_job *job, uint32_t start) {
  char *extra = upnp_string_format("%s<StartIndex>%u</StartIndex><RequestCount>%u</RequestCount>", job->queue_id,
                                   static_cast<unsigned>(start), static_cast<unsigned>(ZR_WPL_PAGE_SIZE));
  if (!extra) return nullptr;
  char *value = nullptr;
  const int32_t rc = zr_dmrcp_run_command(job->device_index, "BrowseQueue", extra, "RendererIndex", 0,
                                          "<BrowseQueue", "</BrowseQueue>", 1, 0, &value);
  upnp_xml_node *page = rc == UPNP_CLIENT_OK && value ? upnp_xml_parse(value) : nullptr;
  zr_lcx__free(value);
  return page;
}

// The export: the queue page by page into the playlist text, which goes to
// the callback in full chunks, then the tail and the end signal.
void export_queue(zr_wpl_job *job) {
  int32_t go_on = 1;
  uint32_t items = 0;
  bool head_written = false;
  upnp_string *text = nullptr;
  const std::string title = queue_id_value(job->queue_id);
  while (go_on) {
    upnp_xml_node *page = browse_page(job, items);
    if (!page || upnp_xml_find_tag_value_int(page, "NumberReturned") == 0) {
      upnp_xml_release(page);
      break;
    }
    if (items == 0) {
      text = zr_wpl_create_head(title.c_str());
      head_written = true;
    }
    const uint32_t before = items;
    for (const upnp_xml_node *object = upnp_xml_find_tag(page, "Object"); object;
         object = upnp_xml_find_next_tag(object, "Object")) {
      text = zr_wpl_new_item(text);
      // Items of a server are found again by their bookmark; others need
      // their metadata and resource.
      const char *object_id = upnp_xml_find_tag_value(object->child, "ObjectID");
      if (!object_id || !*object_id) {
        text = zr_wpl_add_item_xml_param(text, "MetaData", object->child, ZR_WPL_VALUETYPE_DATA);
        text = zr_wpl_add_item_xml_param(text, "URL", object->child, ZR_WPL_VALUETYPE_REF);
      }
      text = zr_wpl_add_item_xml_param(text, "Bookmark", object->child, ZR_WPL_VALUETYPE_DATA);
      text = zr_wpl_close_item(text);
      ++items;
      if (!text || text->length == 0) break;
      if (text->length >= job->chunk_size) go_on = firePlaylistExport(job, text, 0);
    }
    const int32_t total = upnp_xml_find_tag_value_int(page, "TotalMatches");
    upnp_xml_release(page);
    // A page that claims items but holds no Object would be asked for
    // again and again.
    if (items == before) break;
    if (total > 0 && items >= static_cast<uint32_t>(total)) break;
  }
  if (go_on && head_written && text) {
    text = zr_wpl_add_tail(text);
    go_on = firePlaylistExport(job, text, 1);
  }
  upnp_string_free(text);
  if (go_on) firePlaylistExport(job, nullptr, 0);
}

// Adds one parsed media item to the queue, or logs why it cannot.
void add_item(const zr_wpl_job *job, const upnp_xml_node *media, const std::string &item) {
  const char *url = zr_wpl_get_item_param(media, "URL");
  const char *bookmark = zr_wpl_get_item_param(media, "Bookmark");
  const char *metadata = zr_wpl_get_item_param(media, "MetaData");
  if (url && *url) {
    if (zr_queue_add_metadata(job->context, metadata && *metadata ? metadata : nullptr, url,
                              bookmark && *bookmark ? bookmark : nullptr) != UPNP_CLIENT_OK)
      upnp_log_problem_impl(LOG_SYSTEM, "importWpl: Cannot add metadata for URL %s", url);
  } else if (bookmark && *bookmark) {
    if (zr_queue_add_bookmark(job->context, bookmark) != UPNP_CLIENT_OK)
      upnp_log_problem_impl(LOG_SYSTEM, "importWpl: Cannot add bookmark %s", bookmark);
  } else {
    upnp_log_problem_impl(LOG_SYSTEM, "importWpl: Unsupported media in Wpl:\n%s", item.c_str());
  }
}

// What the import keeps between reads: the text not yet taken, how much of
// it is known to hold no item end (so that each read costs only its own
// bytes, not another pass over an item that grows), and whether the rest of
// an over-long item is being passed over.
struct import_state {
  upnp_string *pending;
  size_t searched;
  bool skipping;
};

// Imports every complete media item of the pending text and removes it;
// what precedes an item and an item still incomplete stay.
void import_items(const zr_wpl_job *job, import_state *state) {
  upnp_string *pending = state->pending;
  bool *skipping = &state->skipping;
  for (uint32_t round = 0; pending->length > 0 && round <= pending->length; ++round) {
    const std::string_view text(pending->data, pending->length);
    const size_t end = text.find(k_item_end, state->searched);
    if (end == std::string_view::npos) {
      state->searched = text.size() >= k_item_end_length ? text.size() - (k_item_end_length - 1) : 0;
      break;
    }
    const size_t after = end + k_item_end_length;
    const size_t start = text.substr(0, end).find(k_item_start);
    if (*skipping) {
      *skipping = false;
    } else if (start != std::string_view::npos && after - start > ZR_WPL_MAX_ITEM) {
      upnp_log_problem_impl(LOG_SYSTEM, "importWpl: Dropped a media item of %u bytes",
                            static_cast<unsigned>(after - start));
    } else if (start != std::string_view::npos) {
      const std::string item(text.substr(start, after - start));
      upnp_xml_node *media = upnp_xml_parse(item.c_str());
      if (media) add_item(job, media, item);
      upnp_xml_release(media);
    }
    upnp_string_shift_left(pending, static_cast<uint32_t>(after));
    state->searched = 0;
  }
  if (pending->length > ZR_WPL_MAX_ITEM) {
    // Keep only what may be the start of a split end tag.
    if (!*skipping)
      upnp_log_problem_impl(LOG_SYSTEM, "importWpl: Dropped a media item over %u bytes",
                            static_cast<unsigned>(ZR_WPL_MAX_ITEM));
    *skipping = true;
    upnp_string_shift_left(pending, pending->length - static_cast<uint32_t>(k_item_end_length - 1));
    state->searched = 0;
  }
}

void import_queue(zr_wpl_job *job) {
  char *buffer = static_cast<char *>(upnp_malloc_impl(job->chunk_size));
  import_state state = {upnp_string_create("", UPNP_XML_OUTPUT_CAPACITY), 0, false};
  upnp_string *&pending = state.pending;
  int32_t go_on = buffer && pending ? 1 : 0;
  while (go_on) {
    uint32_t length = 0;
    go_on = job->read(static_cast<int32_t>(job->context), &job->handle, job->chunk_size, buffer, &length);
    if (!go_on && length == 0) break;
    // A callback that claims more than the buffer holds is not believed.
    if (length > job->chunk_size) length = job->chunk_size;
    const uint32_t had = pending->length;
    if (length > 0) {
      pending = upnp_string_add(pending, buffer, length);
      if (pending->length != had + length) break;
    }
    import_items(job, &state);
  }
  if (buffer) upnp_free_impl(buffer);
  upnp_string_free(pending);
}

}  // namespace

int32_t firePlaylistExport(zr_wpl_job *job, upnp_string *text, int32_t final) noexcept {
  if (!job || !job->write) return 0;
  const int32_t context = static_cast<int32_t>(job->context);
  if (!text) return job->write(context, &job->handle, job->queue_id, nullptr, 0);
  int32_t answer = 0;
  do {
    const uint32_t n = text->length < job->chunk_size ? text->length : job->chunk_size;
    answer = job->write(context, &job->handle, job->queue_id, n ? text->data : nullptr, n);
    if (!answer) break;
    upnp_string_shift_left(text, n);
  } while (text->length >= job->chunk_size || (final && text->length > 0));
  return answer;
}

void *importWpl(void *argument) noexcept {
  upnp_init_thread("LCX WPL Handler");
  zr_wpl_job *job = static_cast<zr_wpl_job *>(argument);
  if (job && job->format == 0) {
    if (job->write)
      export_queue(job);
    else if (job->read)
      import_queue(job);
  }
  free_job(job);
  return nullptr;
}

int32_t zr_dmrcp_export_queue(zr_context ctx, void *handle, uint32_t format, uint32_t chunk_size,
                              zr_wpl_write_callback callback) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!callback || format != 0) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  int32_t device_index = -1;
  const int32_t rc = zr_dmrcp_resolve(ctx, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  if (device_index < 0) return ZR_DMRCP_INTERNAL_ERROR;
  char *queue_id = zr_dmrcp_get_queue_id(device_index);
  if (!queue_id) return ZR_DMRCP_INTERNAL_ERROR;
  zr_wpl_job *job = new_job(ctx, handle, chunk_size);
  if (!job) {
    zr_lcx__free(queue_id);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  job->device_index = device_index;
  job->queue_id = queue_id;
  job->write = callback;
  upnp_log_info_impl(LOG_PLUGIN, "Exporting queue of renderer index %d", static_cast<int>(device_index));
  return start_handler(job);
}

int32_t zr_dmrcp_import_queue(zr_context ctx, void *handle, uint32_t format, uint32_t chunk_size,
                              zr_wpl_read_callback callback) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  if (!callback || format != 0) return UPNP_CLIENT_INVALID_PARAMETER;
  zr_wpl_job *job = new_job(ctx, handle, chunk_size);
  if (!job) return UPNP_CLIENT_OUT_OF_MEMORY;
  job->read = callback;
  upnp_log_info_impl(LOG_PLUGIN, "Importing queue");
  return start_handler(job);
}
