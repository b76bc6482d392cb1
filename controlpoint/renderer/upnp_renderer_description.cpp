// The published renderer's descriptions and icons.

#include "upnp_renderer_description.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "http_response.h"
#include "http_server.h"
#include "upnp_cp_identity.h"
#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_backend.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_xml.h"
#include "zr_ldmr.h"

// The device description; the marks are filled with UDN, friendly name,
// manufacturer, manufacturer URL, model name, model number, model URL,
// model description, serial number, UPC, presentation URL and icon list.
// The services carry the standard service ids: control points look their
// services up by them (the npm media-renderer client refuses a renderer
// whose ConnectionManager id differs).
const char g_strRENDDESC_XML[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion>"
    "<device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
    "<dlna:X_DLNADOC>DMR-1.50</dlna:X_DLNADOC>"
    "<dlna:X_DLNACAP></dlna:X_DLNACAP>"
    "<UDN>%s</UDN>"
    "<friendlyName>%s</friendlyName>"
    "<manufacturer>%s</manufacturer>"
    "<manufacturerURL>%s</manufacturerURL>"
    "<modelName>%s</modelName>"
    "<modelNumber>%s</modelNumber>"
    "<modelURL>%s</modelURL>"
    "<modelDescription>%s</modelDescription>"
    "<serialNumber>%s</serialNumber>"
    "<UPC>%s</UPC>"
    "<presentationURL>%s</presentationURL>"
    "%s"
    "<serviceList>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
    "<SCPDURL>/ConnectionManager.xml</SCPDURL>"
    "<eventSubURL>/ConnectionManager/Event</eventSubURL>"
    "<controlURL>/ConnectionManager/Control</controlURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
    "<SCPDURL>/AVTransport.xml</SCPDURL>"
    "<eventSubURL>/AVTransport/Event</eventSubURL>"
    "<controlURL>/AVTransport/Control</controlURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
    "<SCPDURL>/RenderingControl.xml</SCPDURL>"
    "<eventSubURL>/RenderingControl/Event</eventSubURL>"
    "<controlURL>/RenderingControl/Control</controlURL>"
    "</service>"
    "</serviceList>"
    "</device>"
    "</root>";

// The AVT_ macros paste string literals together at compile time, so each argument must itself be
// a literal. The description is then one constant text that needs no building beyond the seek mode
// edits made for a request.
#define AVT_ARG(name, direction, variable)                                     \
  "\t\t\t\t<argument>\r\n"                                                     \
  "\t\t\t\t\t<name>" name "</name>\r\n"                                        \
  "\t\t\t\t\t<direction>" direction "</direction>\r\n"                         \
  "\t\t\t\t\t<relatedStateVariable>" variable "</relatedStateVariable>\r\n"    \
  "\t\t\t\t</argument>\r\n"
// AVT_ACTION puts this argument in front of the others, so an action with nothing further to pass,
// such as Stop, gives "" and still gets a valid argument list.
#define AVT_INSTANCE AVT_ARG("InstanceID", "in", "A_ARG_TYPE_InstanceID")
#define AVT_ACTION(name, arguments)                                            \
  "\t\t<action>\r\n"                                                           \
  "\t\t\t<name>" name "</name>\r\n"                                            \
  "\t\t\t<argumentList>\r\n" AVT_INSTANCE arguments                            \
  "\t\t\t</argumentList>\r\n"                                                  \
  "\t\t</action>\r\n"
// Leaves the stateVariable element open. Whoever uses it directly adds a default value or a range
// and then writes the closing tag, as CurrentPlayMode and NumberOfTracks do below.
#define AVT_VAR_HEAD(events, name, type)                                       \
  "\t\t<stateVariable sendEvents=\"" events "\">\r\n"                          \
  "\t\t\t<name>" name "</name>\r\n"                                            \
  "\t\t\t<dataType>" type "</dataType>\r\n"
#define AVT_VAR(name, type) AVT_VAR_HEAD("no", name, type) "\t\t</stateVariable>\r\n"
// The tabs and the line end are part of the text on purpose: upnp_renderer_build_avt_description
// searches for this same expansion to take a seek mode out, and erasing it whole leaves no blank
// line behind.
#define AVT_ALLOWED(value) "\t\t\t\t<allowedValue>" value "</allowedValue>\r\n"
// The layout of the opening and closing list tags is matched byte for byte by k_empty_list in
// upnp_renderer_build_avt_description. Change the indentation or line ends here and there
// together, or a list that lost all its values stays in the document.
#define AVT_VAR_LIST(name, values)                                             \
  AVT_VAR_HEAD("no", name, "string")                                           \
  "\t\t\t<allowedValueList>\r\n" values "\t\t\t</allowedValueList>\r\n"        \
  "\t\t</stateVariable>\r\n"

// The ConnectionManager description. The control-point program has no
// resources folder to read the media server's copy from, so the renderer
// keeps its own (the same document).
const char g_strRENDCMS_XML[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
    "  <specVersion>\n"
    "    <major>1</major>\n"
    "    <minor>0</minor>\n"
    "  </specVersion>\n"
    "  <actionList>\n"
    "    <action>\n"
    "      <name>GetProtocolInfo</name>\n"
    "      <argumentList>\n"
    "        <argument>\n"
    "          <name>Source</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>SourceProtocolInfo</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>Sink</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>SinkProtocolInfo</relatedStateVariable>\n"
    "        </argument>\n"
    "      </argumentList>\n"
    "    </action>\n"
    "    <action>\n"
    "      <name>GetCurrentConnectionIDs</name>\n"
    "      <argumentList>\n"
    "        <argument>\n"
    "          <name>ConnectionIDs</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>CurrentConnectionIDs</relatedStateVariable>\n"
    "        </argument>\n"
    "      </argumentList>\n"
    "    </action>\n"
    "    <action>\n"
    "      <name>GetCurrentConnectionInfo</name>\n"
    "      <argumentList>\n"
    "        <argument>\n"
    "          <name>ConnectionID</name>\n"
    "          <direction>in</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>RcsID</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_RcsID</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>AVTransportID</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_AVTransportID</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>ProtocolInfo</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_ProtocolInfo</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>PeerConnectionManager</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_ConnectionManager</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>PeerConnectionID</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>Direction</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_Direction</relatedStateVariable>\n"
    "        </argument>\n"
    "        <argument>\n"
    "          <name>Status</name>\n"
    "          <direction>out</direction>\n"
    "          <relatedStateVariable>A_ARG_TYPE_ConnectionStatus</relatedStateVariable>\n"
    "        </argument>\n"
    "      </argumentList>\n"
    "    </action>\n"
    "  </actionList>\n"
    "  <serviceStateTable>\n"
    "    <stateVariable sendEvents=\"yes\">\n"
    "      <name>SourceProtocolInfo</name>\n"
    "      <dataType>string</dataType>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"yes\">\n"
    "      <name>SinkProtocolInfo</name>\n"
    "      <dataType>string</dataType>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"yes\">\n"
    "      <name>CurrentConnectionIDs</name>\n"
    "      <dataType>string</dataType>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"no\">\n"
    "      <name>A_ARG_TYPE_ConnectionStatus</name>\n"
    "      <dataType>string</dataType>\n"
    "      <allowedValueList>\n"
    "        <allowedValue>OK</allowedValue>\n"
    "        <allowedValue>ContentFormatMismatch</allowedValue>\n"
    "        <allowedValue>InsufficientBandwidth</allowedValue>\n"
    "        <allowedValue>UnreliableChannel</allowedValue>\n"
    "        <allowedValue>Unknown</allowedValue>\n"
    "      </allowedValueList>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"no\">\n"
    "      <name>A_ARG_TYPE_ConnectionManager</name>\n"
    "      <dataType>string</dataType>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"no\">\n"
    "      <name>A_ARG_TYPE_Direction</name>\n"
    "      <dataType>string</dataType>\n"
    "      <allowedValueList>\n"
    "        <allowedValue>Input</allowedValue>\n"
    "        <allowedValue>Output</allowedValue>\n"
    "      </allowedValueList>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"no\">\n"
    "      <name>A_ARG_TYPE_ProtocolInfo</name>\n"
    "      <dataType>string</dataType>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"no\">\n"
    "      <name>A_ARG_TYPE_ConnectionID</name>\n"
    "      <dataType>i4</dataType>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"no\">\n"
    "      <name>A_ARG_TYPE_AVTransportID</name>\n"
    "      <dataType>i4</dataType>\n"
    "    </stateVariable>\n"
    "    <stateVariable sendEvents=\"no\">\n"
    "      <name>A_ARG_TYPE_RcsID</name>\n"
    "      <dataType>i4</dataType>\n"
    "    </stateVariable>\n"
    "  </serviceStateTable>\n"
    "</scpd>\n";

// The full AVTransport description, with both seek modes listed. It is a template rather than the
// text that is sent: upnp_renderer_build_avt_description copies it and drops the modes the local
// renderer lacks. It goes through no fill, so it holds no marks. LastChange is the one variable
// with sendEvents set to yes; the others are read through the actions.
const char g_strAVTRANS_XML[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\r\n"
    "\t<specVersion>\r\n\t\t<major>1</major>\r\n\t\t<minor>0</minor>\r\n\t</specVersion>\r\n"
    "\t<actionList>\r\n"
    AVT_ACTION("SetAVTransportURI",
               AVT_ARG("CurrentURI", "in", "AVTransportURI")
               AVT_ARG("CurrentURIMetaData", "in", "AVTransportURIMetaData"))
    AVT_ACTION("SetNextAVTransportURI",
               AVT_ARG("NextURI", "in", "NextAVTransportURI")
               AVT_ARG("NextURIMetaData", "in", "NextAVTransportURIMetaData"))
    AVT_ACTION("GetMediaInfo",
               AVT_ARG("NrTracks", "out", "NumberOfTracks")
               AVT_ARG("MediaDuration", "out", "CurrentMediaDuration")
               AVT_ARG("CurrentURI", "out", "AVTransportURI")
               AVT_ARG("CurrentURIMetaData", "out", "AVTransportURIMetaData")
               AVT_ARG("NextURI", "out", "NextAVTransportURI")
               AVT_ARG("NextURIMetaData", "out", "NextAVTransportURIMetaData")
               AVT_ARG("PlayMedium", "out", "PlaybackStorageMedium")
               AVT_ARG("RecordMedium", "out", "RecordStorageMedium")
               AVT_ARG("WriteStatus", "out", "RecordMediumWriteStatus"))
    AVT_ACTION("GetTransportInfo",
               AVT_ARG("CurrentTransportState", "out", "TransportState")
               AVT_ARG("CurrentTransportStatus", "out", "TransportStatus")
               AVT_ARG("CurrentSpeed", "out", "TransportPlaySpeed"))
    AVT_ACTION("GetPositionInfo",
               AVT_ARG("Track", "out", "CurrentTrack")
               AVT_ARG("TrackDuration", "out", "CurrentTrackDuration")
               AVT_ARG("TrackMetaData", "out", "CurrentTrackMetaData")
               AVT_ARG("TrackURI", "out", "CurrentTrackURI")
               AVT_ARG("RelTime", "out", "RelativeTimePosition")
               AVT_ARG("AbsTime", "out", "AbsoluteTimePosition")
               AVT_ARG("RelCount", "out", "RelativeCounterPosition")
               AVT_ARG("AbsCount", "out", "AbsoluteCounterPosition"))
    AVT_ACTION("GetDeviceCapabilities",
               AVT_ARG("PlayMedia", "out", "PossiblePlaybackStorageMedia")
               AVT_ARG("RecMedia", "out", "PossibleRecordStorageMedia")
               AVT_ARG("RecQualityModes", "out", "PossibleRecordQualityModes"))
    AVT_ACTION("GetTransportSettings",
               AVT_ARG("PlayMode", "out", "CurrentPlayMode")
               AVT_ARG("RecQualityMode", "out", "CurrentRecordQualityMode"))
    AVT_ACTION("Stop", "")
    AVT_ACTION("Play", AVT_ARG("Speed", "in", "TransportPlaySpeed"))
    AVT_ACTION("Pause", "")
    AVT_ACTION("Seek",
               AVT_ARG("Unit", "in", "A_ARG_TYPE_SeekMode")
               AVT_ARG("Target", "in", "A_ARG_TYPE_SeekTarget"))
    AVT_ACTION("Next", "")
    AVT_ACTION("Previous", "")
    AVT_ACTION("SetPlayMode", AVT_ARG("NewPlayMode", "in", "CurrentPlayMode"))
    "\t</actionList>\r\n"
    "\t<serviceStateTable>\r\n"
    AVT_VAR_LIST("TransportState",
                 AVT_ALLOWED("STOPPED") AVT_ALLOWED("PAUSED_PLAYBACK") AVT_ALLOWED("PLAYING")
                 AVT_ALLOWED("TRANSITIONING") AVT_ALLOWED("NO_MEDIA_PRESENT"))
    AVT_VAR_LIST("TransportStatus", AVT_ALLOWED("OK") AVT_ALLOWED("ERROR_OCCURRED"))
    AVT_VAR_LIST("PlaybackStorageMedium", AVT_ALLOWED("NOT_IMPLEMENTED"))
    AVT_VAR_LIST("RecordStorageMedium", AVT_ALLOWED("NOT_IMPLEMENTED"))
    AVT_VAR("PossiblePlaybackStorageMedia", "string")
    AVT_VAR("PossibleRecordStorageMedia", "string")
    AVT_VAR_HEAD("no", "CurrentPlayMode", "string")
    "\t\t\t<defaultValue>NORMAL</defaultValue>\r\n"
    "\t\t\t<allowedValueList>\r\n"
    AVT_ALLOWED("NORMAL") AVT_ALLOWED("REPEAT_ONE") AVT_ALLOWED("REPEAT_ALL")
    "\t\t\t</allowedValueList>\r\n"
    "\t\t</stateVariable>\r\n"
    AVT_VAR_LIST("TransportPlaySpeed", AVT_ALLOWED("1"))
    AVT_VAR_LIST("RecordMediumWriteStatus", AVT_ALLOWED("NOT_IMPLEMENTED"))
    AVT_VAR_LIST("CurrentRecordQualityMode", AVT_ALLOWED("NOT_IMPLEMENTED"))
    AVT_VAR("PossibleRecordQualityModes", "string")
    AVT_VAR_HEAD("no", "NumberOfTracks", "ui4")
    "\t\t\t<allowedValueRange>\r\n"
    "\t\t\t\t<minimum>0</minimum>\r\n\t\t\t\t<maximum>1</maximum>\r\n"
    "\t\t\t</allowedValueRange>\r\n"
    "\t\t</stateVariable>\r\n"
    AVT_VAR_HEAD("no", "CurrentTrack", "ui4")
    "\t\t\t<allowedValueRange>\r\n"
    "\t\t\t\t<minimum>0</minimum>\r\n\t\t\t\t<maximum>1</maximum>\r\n\t\t\t\t<step>1</step>\r\n"
    "\t\t\t</allowedValueRange>\r\n"
    "\t\t</stateVariable>\r\n"
    AVT_VAR("CurrentTrackDuration", "string")
    AVT_VAR("CurrentMediaDuration", "string")
    AVT_VAR("CurrentTrackMetaData", "string")
    AVT_VAR("CurrentTrackURI", "string")
    AVT_VAR("AVTransportURI", "string")
    AVT_VAR("AVTransportURIMetaData", "string")
    AVT_VAR("NextAVTransportURI", "string")
    AVT_VAR("NextAVTransportURIMetaData", "string")
    AVT_VAR("RelativeTimePosition", "string")
    AVT_VAR("AbsoluteTimePosition", "string")
    AVT_VAR("RelativeCounterPosition", "i4")
    AVT_VAR("AbsoluteCounterPosition", "i4")
    AVT_VAR_HEAD("yes", "LastChange", "string") "\t\t</stateVariable>\r\n"
    AVT_VAR_LIST("A_ARG_TYPE_SeekMode", AVT_ALLOWED("REL_COUNT") AVT_ALLOWED("REL_TIME"))
    AVT_VAR("A_ARG_TYPE_SeekTarget", "string")
    AVT_VAR("A_ARG_TYPE_InstanceID", "ui4")
    "\t</serviceStateTable>\r\n"
    "</scpd>\r\n";

// The RCS_ macros do for RenderingControl what the AVT_ ones do for AVTransport, without
// indentation. Their output ends up in a text that fill scans, so a "%s" inside an argument
// becomes a mark and shifts the values that follow it.
#define RCS_ARG(name, direction, variable)                                     \
  "<argument><name>" name "</name><direction>" direction "</direction>"       \
  "<relatedStateVariable>" variable "</relatedStateVariable></argument>"
#define RCS_INSTANCE RCS_ARG("InstanceID", "in", "A_ARG_TYPE_InstanceID")
// Passed by hand to the mute, volume and loudness actions only; the preset and video actions have
// no channel, which is why RCS_ACTION does not add it the way it adds RCS_INSTANCE.
#define RCS_CHANNEL RCS_ARG("Channel", "in", "A_ARG_TYPE_Channel")
#define RCS_ACTION(name, arguments)                                            \
  "<action><name>" name "</name><argumentList>" RCS_INSTANCE arguments         \
  "</argumentList></action>"
// The last argument lands inside the element after the data type, so it can carry a range or a
// list of allowed values; "" means the variable has neither.
#define RCS_VAR(events, name, type, rest)                                      \
  "<stateVariable sendEvents=\"" events "\"><name>" name "</name>"            \
  "<dataType>" type "</dataType>" rest "</stateVariable>"

// The RenderingControl description; the marks are filled with the video
// actions, the volume maximum, the dB minimum and maximum and the video
// state variables.
const char g_strDEFAULTCONTROL_XML[] =
    "<?xml version=\"1.0\"?>"
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion>"
    "<actionList>"
    RCS_ACTION("ListPresets", RCS_ARG("CurrentPresetNameList", "out", "PresetNameList"))
    RCS_ACTION("SelectPreset", RCS_ARG("PresetName", "in", "A_ARG_TYPE_PresetName"))
    RCS_ACTION("GetMute", RCS_CHANNEL RCS_ARG("CurrentMute", "out", "Mute"))
    RCS_ACTION("SetMute", RCS_CHANNEL RCS_ARG("DesiredMute", "in", "Mute"))
    RCS_ACTION("GetVolume", RCS_CHANNEL RCS_ARG("CurrentVolume", "out", "Volume"))
    RCS_ACTION("SetVolume", RCS_CHANNEL RCS_ARG("DesiredVolume", "in", "Volume"))
    RCS_ACTION("GetVolumeDB", RCS_CHANNEL RCS_ARG("CurrentVolume", "out", "VolumeDB"))
    RCS_ACTION("SetVolumeDB", RCS_CHANNEL RCS_ARG("DesiredVolume", "in", "VolumeDB"))
    RCS_ACTION("GetVolumeDBRange",
               RCS_CHANNEL RCS_ARG("MinValue", "out", "VolumeDB") RCS_ARG("MaxValue", "out", "VolumeDB"))
    RCS_ACTION("GetLoudness", RCS_CHANNEL RCS_ARG("CurrentLoudness", "out", "Loudness"))
    RCS_ACTION("SetLoudness", RCS_CHANNEL RCS_ARG("DesiredLoudness", "in", "Loudness"))
    "%s"
    "</actionList>"
    "<serviceStateTable>"
    RCS_VAR("no", "PresetNameList", "string", "")
    RCS_VAR("yes", "LastChange", "string", "")
    RCS_VAR("no", "Mute", "boolean", "")
    RCS_VAR("no", "Volume", "ui2",
            "<allowedValueRange><minimum>0</minimum><maximum>%s</maximum><step>1</step></allowedValueRange>")
    RCS_VAR("no", "VolumeDB", "i2",
            "<allowedValueRange><minimum>%s</minimum><maximum>%s</maximum></allowedValueRange>")
    RCS_VAR("no", "Loudness", "boolean", "")
    RCS_VAR("no", "A_ARG_TYPE_Channel", "string", "<allowedValueList><allowedValue>Master</allowedValue></allowedValueList>")
    RCS_VAR("no", "A_ARG_TYPE_InstanceID", "ui4", "")
    RCS_VAR("no", "A_ARG_TYPE_PresetName", "string",
            "<allowedValueList><allowedValue>FactoryDefaults</allowedValue>"
            "<allowedValue>InstallationDefaults</allowedValue></allowedValueList>")
    "%s"
    "</serviceStateTable>"
    "</scpd>";

// Goes into the first mark of g_strDEFAULTCONTROL_XML, inside its action list. Each action here
// refers to a variable declared in g_strVIDEOCONTROL_STATEVARIABLE_XML, so the two texts must be
// changed together.
const char g_strVIDEOCONTROL_ACTION_XML[] =
    RCS_ACTION("GetBrightness", RCS_ARG("CurrentBrightness", "out", "Brightness"))
    RCS_ACTION("SetBrightness", RCS_ARG("DesiredBrightness", "in", "Brightness"))
    RCS_ACTION("GetContrast", RCS_ARG("CurrentContrast", "out", "Contrast"))
    RCS_ACTION("SetContrast", RCS_ARG("DesiredContrast", "in", "Contrast"));

// Goes into the last mark of g_strDEFAULTCONTROL_XML, inside the state table. The ranges are
// written out here because fill does not look for marks in the values it inserts.
const char g_strVIDEOCONTROL_STATEVARIABLE_XML[] =
    RCS_VAR("no", "Brightness", "ui2",
            "<allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange>")
    RCS_VAR("no", "Contrast", "ui2",
            "<allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange>");

namespace {

// The maker's web address, used for both the maker's and the model's URL.
constexpr const char *k_maker_url = "http://www.halvenstone.com/";

// Indexes into g_texts. TEXT_COUNT is the size of that array and must stay last, so a new text
// goes in before it.
enum stored_text : int32_t {
  TEXT_UDN,
  TEXT_MANUFACTURER,
  TEXT_MANUFACTURER_URL,
  TEXT_MODEL_NAME,
  TEXT_MODEL_NUMBER,
  TEXT_MODEL_URL,
  TEXT_MODEL_DESCRIPTION,
  TEXT_SERIAL_NUMBER,
  TEXT_UPC,
  TEXT_COUNT,
};

// One icon slot. The three pointers are blocks owned by the slot. An icon with a URL of its own
// has null data and a data_length of 0; an icon served from memory has both set and a URL that
// leads back to upnp_xml_send_renderer_device_icons. A slot of zeros is unused.
struct renderer_icon {
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  char *mime_type;
  char *url;
  void *data;
  uint32_t data_length;
};

// Everything below is guarded by g_lock.
std::mutex g_lock;
// Owned copies indexed by stored_text. Null means nothing was set, and the device description then
// uses its default; an empty text counts as set and is published empty.
char *g_texts[TEXT_COUNT];
renderer_icon g_icons[UPNP_RENDERER_ICON_COUNT];
// The finished iconList element, ready to be pasted into the device description, or null while
// there is none. It is built when an icon is set, so a description request need not go through the
// slots.
char *g_icon_list;

// Releases a block that may be null.
void free_block(void *block) noexcept {
  // Checks for null itself, so callers can pass slots that were never filled and copies that
  // failed without testing them first.
  if (block) upnp_free_impl(block);
}

// Replaces one stored text; null clears it and so brings the default back. The copy is made before
// the lock is taken, and if memory runs out the function returns early with the old text still in
// place.
void set_text(stored_text which, const char *text) noexcept {
  char *copy = nullptr;
  if (text) {
    copy = upnp_strdup_impl(text);
    if (!copy) {
      upnp_log_err_impl(LOG_SYSTEM, "renderer description: no memory for a text");
      return;
    }
  }
  // Only the pointers are exchanged under the lock. The old block can be released afterwards
  // because readers use a stored text only while they hold g_lock, so once the swap is done nobody
  // can still be looking at it.
  char *old;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    old = g_texts[which];
    g_texts[which] = copy;
  }
  free_block(old);
}

// Copies under the lock, since a setter on another thread could free the stored block as soon as
// the lock is released. The copy belongs to the caller; null means either that nothing is stored
// or that memory ran out.
char *get_text(stored_text which) noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_texts[which] ? upnp_strdup_impl(g_texts[which]) : nullptr;
}

// The stored text, or fallback when none is stored; called under g_lock.
std::string text_or(stored_text which, const char *fallback) {
  // Returns a std::string, so the result stays valid after the lock is released. g_lock is not
  // recursive: this function must not take it again, and get_text cannot be used in its place
  // while the lock is held. A null fallback, such as a missing UDN, becomes an empty text.
  return g_texts[which] ? g_texts[which] : (fallback ? fallback : "");
}

// Fills the "%s" marks of format in order with values; a mark without a
// value stays empty. Values are copied as they are, so a "%" in a value is
// never read as a mark.
std::string fill(const char *format, std::initializer_list<std::string> values) {
  // Works through format byte by byte. For example "a%sb%s" with the single value "1" gives "a1b",
  // as the second mark finds no value left. Surplus values are dropped without notice, so the
  // order and number of values must be kept in step with the marks by hand.
  std::string out;
  auto value = values.begin();
  for (const char *p = format; *p; ++p) {
    // Reading p[1] stays inside the text: when p is at the last character, p[1] is the closing
    // NUL. A "%" followed by anything but "s" is copied like any other character.
    if (p[0] == '%' && p[1] == 's') {
      if (value != values.end()) out += *value++;
      // Steps over the "%"; the loop's own increment then steps over the "s".
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Cuts an escaped text at most at limit bytes, never inside an entity.
void cut_escaped(std::string *text, size_t limit) {
  // A text that already fits is left alone. The limit must be at least 1, because the search below
  // starts at limit - 1.
  if (text->size() <= limit) return;
  // Finds the last "&" that would survive the cut and checks whether its ";" would survive too.
  // With "ab&amp;cd" and a limit of 5 the "&" is at 2 and the ";" at 6, beyond the cut, so the
  // text becomes "ab". With a limit of 7 the ";" still fits and "ab&amp;" is kept. A missing ";"
  // gives npos, which also counts as beyond the limit.
  size_t amp = text->rfind('&', limit - 1);
  if (amp != std::string::npos && text->find(';', amp) >= limit) limit = amp;
  text->resize(limit);
}

// Rebuilds the icon list from the entries; called under g_lock. An empty
// list keeps the one stored before.
void rebuild_icon_list() noexcept {
  // The list is put together in a separate buffer and g_icon_list is replaced only at the end.
  // Running out of memory on the way therefore leaves the published list as it was.
  upnp_string *list = upnp_string_create("<iconList>\r\n", 1024);
  if (!list) return;
  bool any = false;
  for (const renderer_icon &icon : g_icons) {
    // Passes over unused slots and entries that lack a size, a depth, a type or a URL, so gaps
    // between the indexes do no harm. The icons appear in slot order whatever the order in which
    // they were set.
    if (!icon.mime_type || !icon.height || !icon.width || !icon.depth || !icon.url) continue;
    // The result is taken as the new list and the old pointer is not used again. Only when the
    // call gives null is the old pointer still ours to free.
    upnp_string *grown = upnp_string_sprintf(
        list,
        "<icon>\r\n <mimetype>%s</mimetype>\r\n <height>%u</height>\r\n <width>%u</width>\r\n <depth>%u</depth>\r\n"
        " <url>%s</url>\r\n</icon>\r\n",
        icon.mime_type, static_cast<unsigned>(icon.height), static_cast<unsigned>(icon.width),
        static_cast<unsigned>(icon.depth), icon.url);
    if (!grown) {
      upnp_string_free(list);
      return;
    }
    list = grown;
    any = true;
  }
  upnp_string *closed = upnp_string_sprintf(list, "%s", "</iconList>\r\n");
  if (!closed) {
    upnp_string_free(list);
    return;
  }
  list = closed;
  // Here the new text is copied before the old one is freed, so a failed copy keeps the earlier
  // list instead of leaving none.
  if (any) {
    char *text = upnp_strdup_impl(list->data);
    if (text) {
      free_block(g_icon_list);
      g_icon_list = text;
    }
  }
  upnp_string_free(list);
}

// Takes the length from the string, so the closing NUL is not sent. The text is not copied: it has
// to live until HTTP_send returns, which holds for the temporaries the callers pass, since those
// last to the end of the full expression.
int send_xml(HTTP_request *request, const std::string &text) noexcept {
  request->content_type = HTTP_CONTENT_TYPE_XML;
  request->length = static_cast<int64_t>(text.size());
  return HTTP_send(request, text.data());
}

}  // namespace

// These setters store a copy, so the caller keeps its own text. Each change shows in the next
// device description that is built, and null returns the field to its default.
void setUDN(const char *text) noexcept { set_text(TEXT_UDN, text); }
void setManufacturer(const char *text) noexcept { set_text(TEXT_MANUFACTURER, text); }
void setManufacturerURL(const char *text) noexcept { set_text(TEXT_MANUFACTURER_URL, text); }
void setModelName(const char *text) noexcept { set_text(TEXT_MODEL_NAME, text); }
void setModelNumber(const char *text) noexcept { set_text(TEXT_MODEL_NUMBER, text); }
void setModelURL(const char *text) noexcept { set_text(TEXT_MODEL_URL, text); }
void setModelDescription(const char *text) noexcept { set_text(TEXT_MODEL_DESCRIPTION, text); }
void setSerialNumber(const char *text) noexcept { set_text(TEXT_SERIAL_NUMBER, text); }
void setUPC(const char *text) noexcept { set_text(TEXT_UPC, text); }
// The getters report only what was set. A null does not mean that the published field is empty, as
// the defaults are filled in by upnp_renderer_build_device_description. A text that is returned is
// a new copy owned by the caller.
char *getUDN() noexcept { return get_text(TEXT_UDN); }
char *getManufacturer() noexcept { return get_text(TEXT_MANUFACTURER); }
char *getManufacturerURL() noexcept { return get_text(TEXT_MANUFACTURER_URL); }
char *getModelName() noexcept { return get_text(TEXT_MODEL_NAME); }
char *getModelNumber() noexcept { return get_text(TEXT_MODEL_NUMBER); }
char *getModelURL() noexcept { return get_text(TEXT_MODEL_URL); }
char *getModelDescription() noexcept { return get_text(TEXT_MODEL_DESCRIPTION); }
char *getSerialNumber() noexcept { return get_text(TEXT_SERIAL_NUMBER); }
char *getUPC() noexcept { return get_text(TEXT_UPC); }

// Stores an icon in slot index, replacing the one there. The icon is either a URL of its own or a
// block of data that this renderer serves itself; when a URL is given the data is ignored. The
// function returns nothing: a rejected icon is only logged, and the slot then keeps its earlier
// contents.
void setIconData(uint32_t index, uint32_t width, uint32_t height, uint32_t depth, const char *mime_type,
                 const char *url, const void *data, uint32_t length) noexcept {
  // The index is checked before anything else because it is used directly to address g_icons
  // further down.
  if (index >= UPNP_RENDERER_ICON_COUNT) {
    upnp_log_err_impl(LOG_SYSTEM, "setIconData: too many renderer icons (%u)", static_cast<unsigned>(index));
    return;
  }
  if (width < 8 || height < 8) {
    upnp_log_err_impl(LOG_SYSTEM, "setIconData: expected minimum icon size 8x8 for icon %u",
                      static_cast<unsigned>(index));
    return;
  }
  if (!mime_type || !*mime_type) {
    upnp_log_err_impl(LOG_SYSTEM, "setIconData: mime-type missing for icon %u", static_cast<unsigned>(index));
    return;
  }
  const bool has_url = url && *url;
  // Data counts only when it has both a pointer and a length above zero, which also keeps the
  // allocation below from being asked for zero bytes.
  if (!has_url && (!data || !length)) {
    upnp_log_err_impl(LOG_SYSTEM, "setIconData: neither URL nor data set for icon %u",
                      static_cast<unsigned>(index));
    return;
  }
  // The 16 extra bytes hold the slash and the number: a 32-bit index has at most 10 digits, and
  // sizeof already counts the NUL if the URL is a string literal.
  char own_url[sizeof UPNP_RENDERER_ICON_URL + 16];
  if (!has_url) {
    // Icon 2, for instance, gets the base path followed by "/2".
    // upnp_xml_send_renderer_device_icons reads that last number back to find the slot, so the two
    // functions must agree on this form.
    snprintf(own_url, sizeof own_url, "%s/%u", UPNP_RENDERER_ICON_URL, static_cast<unsigned>(index));
  }
  // All copies are made before the lock is taken, and the slot is touched only when every one of
  // them succeeded. A shortage of memory thus never leaves an icon with a type but no data.
  char *url_copy = upnp_strdup_impl(has_url ? url : own_url);
  char *mime_copy = upnp_strdup_impl(mime_type);
  void *data_copy = nullptr;
  if (!has_url) {
    data_copy = upnp_malloc_impl(length);
    if (data_copy) memcpy(data_copy, data, length);
  }
  if (!url_copy || !mime_copy || (!has_url && !data_copy)) {
    upnp_log_err_impl(LOG_HTTP, "setIconData - out of memory");
    free_block(url_copy);
    free_block(mime_copy);
    free_block(data_copy);
    return;
  }
  renderer_icon old;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    renderer_icon &icon = g_icons[index];
    // Copies only the pointers, which hands the old blocks over to this local entry. They are
    // freed after the lock is released, once the slot no longer points to them.
    old = icon;
    icon.width = width;
    icon.height = height;
    icon.depth = depth;
    icon.mime_type = mime_copy;
    icon.url = url_copy;
    icon.data = data_copy;
    icon.data_length = has_url ? 0 : length;
    // Done under the same lock as the change of the slot, so a description built on another thread
    // cannot fall between the two.
    rebuild_icon_list();
  }
  free_block(old.mime_type);
  free_block(old.url);
  free_block(old.data);
}

// Frees every slot and the finished list. The lock is held throughout, so an icon request has
// either made its own copy already or finds the slot empty.
void releaseIconsData() noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  for (renderer_icon &icon : g_icons) {
    free_block(icon.mime_type);
    free_block(icon.url);
    free_block(icon.data);
    // Zeroing the slot makes a second call harmless and lets setIconData fill the slot again,
    // since it frees whatever pointers it finds there.
    icon = renderer_icon{};
  }
  free_block(g_icon_list);
  // The list must be cleared here, because rebuild_icon_list does not replace it when no icon is
  // left. With null the device description carries no iconList element at all.
  g_icon_list = nullptr;
}

// Builds the name in a fixed order: escape the setting, cut it to the limit, put the host name in,
// cut again. "TV %HOSTNAME%" on host "den" gives "TV den"; a missing or empty setting gives the
// default name with "[den]" in front. Only the first mark is replaced. Throws std::bad_alloc when
// the escaping yields nothing.
std::string upnp_renderer_friendly_name(const char *setting, const char *host_name) {
  const std::string host = host_name ? host_name : "";
  char *escaped = setting ? upnp_xml_escape_cond(setting, false) : nullptr;
  if (setting && !escaped) throw std::bad_alloc();
  std::string name = escaped ? escaped : "";
  free_block(escaped);
  if (name.empty()) return "[" + host + "] Orlenta DMR";
  // The first cut is made while the mark is still in the text, so the mark counts with its own 10
  // bytes, and one that crosses the limit is no longer recognised.
  cut_escaped(&name, UPNP_RENDERER_FRIENDLY_NAME_MAX);
  size_t mark = name.find("%HOSTNAME%");
  if (mark != std::string::npos) name.replace(mark, strlen("%HOSTNAME%"), host);
  // The host name can be longer than the mark it replaced, so the length is checked a second time.
  if (name.size() > UPNP_RENDERER_FRIENDLY_NAME_MAX) name.resize(UPNP_RENDERER_FRIENDLY_NAME_MAX);
  return name;
}

std::string upnp_renderer_presentation_url(const char *setting, const char *base_url) {
  if (!setting) return "";
  if (strstr(setting, "http://")) return setting;
  // strtoul would skip leading blanks and accept a sign, so the first character has to be a digit.
  // The cast is needed because isdigit is undefined for negative char values.
  if (!*setting || !isdigit(static_cast<unsigned char>(*setting))) return "";
  char *end = nullptr;
  // strtoul reports overflow only through errno and does not reset it on success, so a value left
  // by an earlier call would otherwise reject a good number.
  errno = 0;
  unsigned long port = strtoul(setting, &end, 10);
  // A character after the digits, as in "80a", makes the whole setting invalid. The comparison
  // matters where unsigned long is wider than 32 bits and strtoul itself does not overflow.
  if (*end || errno || port > 0xffffffffUL) return "";
  const char *host = base_url ? strstr(base_url, "http://") : nullptr;
  if (!host) return setting;
  host += strlen("http://");
  // The host ends at the first ":" or "/", so "box:49152/" gives a length of 3. When neither
  // follows, the setting is handed back unchanged, as it also is without a usable base URL.
  size_t host_length = strcspn(host, ":/");
  if (!host[host_length]) return setting;
  // The port is written from the parsed number rather than from the text, so "0080" comes out as
  // 80.
  return "http://" + std::string(host, host_length) + ":" + std::to_string(port) + "/";
}

// Combines the caller's input with the stored texts, where a stored text wins over the input or
// the default. Can throw std::bad_alloc, which the sending function turns into a 500.
std::string upnp_renderer_build_device_description(const upnp_renderer_description_input &input) {
  const std::string friendly = upnp_renderer_friendly_name(input.friendly_name, input.host_name);
  const std::string presentation = upnp_renderer_presentation_url(input.presentation_url, input.base_url);
  const char *version = input.version ? input.version : "";
  // The name and the presentation URL use no stored state and are worked out before this point,
  // which keeps the lock short. It is held until fill has returned, because g_icon_list is read
  // directly.
  std::lock_guard<std::mutex> guard(g_lock);
  // The twelve values must follow the order of the marks in g_strRENDDESC_XML. The version appears
  // twice, as the default for both the model number and the serial number.
  return fill(g_strRENDDESC_XML,
              {text_or(TEXT_UDN, input.udn), friendly, text_or(TEXT_MANUFACTURER, "Halvenstone"),
               text_or(TEXT_MANUFACTURER_URL, k_maker_url), text_or(TEXT_MODEL_NAME, "ZavrelRenderer"),
               text_or(TEXT_MODEL_NUMBER, version), text_or(TEXT_MODEL_URL, k_maker_url),
               text_or(TEXT_MODEL_DESCRIPTION, "Halvenstone Media Renderer"), text_or(TEXT_SERIAL_NUMBER, version),
               text_or(TEXT_UPC, ""), presentation, g_icon_list ? g_icon_list : ""});
}

std::string upnp_renderer_build_control_description(int32_t max_volume, int32_t min_db, int32_t max_db) {
  // Five values for five marks: the video actions, the top of the volume range, the lower and then
  // the upper dB end, and the video variables. With a maximum of 100 the Volume range reads 0 to
  // 100.
  return fill(g_strDEFAULTCONTROL_XML, {g_strVIDEOCONTROL_ACTION_XML, std::to_string(max_volume),
                                        std::to_string(min_db), std::to_string(max_db),
                                        g_strVIDEOCONTROL_STATEVARIABLE_XML});
}

// Collects host name, settings and UDN anew for every request, so a changed setting shows without
// a restart of the renderer. Returns 1 without a request, else the result of the send.
int upnp_xml_send_renderer_device_description(HTTP_request *request) noexcept {
  if (!request) return 1;
  char host[256] = "";
  // A failed lookup gives an empty host name and the description is still sent. The NUL written at
  // the end covers systems where a host name that is too long is cut off without one.
  if (upnp_gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  upnp_renderer_description_input input{};
  input.host_name = host;
  input.friendly_name = upnp_ini_file_getString(UPNP_INI_KEY_FRIENDLYNAME);
  input.presentation_url = upnp_ini_file_getString(UPNP_INI_KEY_PRESENTATION_URL);
  input.version = upnp_ini_file_getString(UPNP_INI_KEY_VERSION);
  input.base_url = request->base_URL;
  input.udn = upnp_get_renderer_udn();
  // The function is noexcept, so an exception that got out would end the program. Only building
  // the text can throw, and that happens before the send begins, so the 500 is still the first
  // answer to the client.
  try {
    return send_xml(request, upnp_renderer_build_device_description(input));
  } catch (const std::bad_alloc &) {
    upnp_log_err_impl(LOG_HTTP, "renderer device description: out of memory");
    return HTTP_send_error_code(request, 500);
  }
}

// Serves an icon kept in memory, picking the slot by the number after the last slash of the URL.
// An unknown number, an empty slot and an icon that has a URL of its own are answered with "file
// not found".
int upnp_xml_send_renderer_device_icons(HTTP_request *request) noexcept {
  if (!request) return 1;
  const char *slash = strrchr(request->URL, '/');
  int32_t index = -1;
  if (slash && isdigit(static_cast<unsigned char>(slash[1]))) {
    char *end = nullptr;
    unsigned long n = strtoul(slash + 1, &end, 10);
    // Reading stops at the first character that is no digit, so "/2.png" also means slot 2. A
    // number too large for unsigned long comes back as its greatest value and fails the range
    // check, leaving index at -1.
    if (n < UPNP_RENDERER_ICON_COUNT) index = static_cast<int32_t>(n);
  }
  // The icon is copied under the lock and sent without it, so that a slow
  // client never holds up the setters.
  void *data = nullptr;
  uint32_t length = 0;
  char mime[256] = "";
  if (index >= 0) {
    std::lock_guard<std::mutex> guard(g_lock);
    const renderer_icon &icon = g_icons[index];
    if (icon.data_length && icon.data) {
      data = upnp_malloc_impl(icon.data_length);
      if (!data) {
        upnp_log_err_impl(LOG_HTTP, "renderer icon %d: out of memory", static_cast<int>(index));
        // Marks the failed allocation, so that after the lock is released it can be told apart
        // from an icon that does not exist: this one ends in a 500, the other in "file not found".
        length = UINT32_MAX;
      } else {
        memcpy(data, icon.data, icon.data_length);
        length = icon.data_length;
        // The type is copied too, as a setter may free the slot's text once the lock is released.
        // A type longer than 255 bytes is cut.
        snprintf(mime, sizeof mime, "%s", icon.mime_type);
      }
    }
  }
  if (length == UINT32_MAX) return HTTP_send_error_code(request, 500);
  if (!data) return HTTP_send_file_not_found(request);
  request->content_type = mime;
  request->length = length;
  int result = HTTP_send(request, static_cast<const char *>(data));
  // content_type points at the local mime buffer, which ends with this function, so it must not
  // stay in the request. The XML senders need no such step because they set a constant.
  request->content_type = nullptr;
  free_block(data);
  return result;
}

// Sends the constant document directly, with nothing built or allocated and hence no out-of-memory
// answer. The length comes from sizeof less the closing NUL, which works only while
// g_strRENDCMS_XML is declared as an array and not as a pointer.
int upnp_xml_send_renderer_cms(HTTP_request *request) noexcept {
  if (!request) return 1;
  request->content_type = HTTP_CONTENT_TYPE_XML;
  request->length = static_cast<int64_t>(sizeof g_strRENDCMS_XML - 1);
  return HTTP_send(request, g_strRENDCMS_XML);
}

// Starts from the full description and removes the seek modes missing from seek_caps. With only
// ZR_LDMR_SEEK_TIME set, the REL_COUNT line goes and REL_TIME stays; with 0 both go, and then the
// emptied list as well. Control points are thus offered no mode that renderer_seek would refuse
// with 710 for want of the capability.
std::string upnp_renderer_build_avt_description(uint32_t seek_caps) {
  std::string xml = g_strAVTRANS_XML;
  const struct {
    uint32_t capability;
    const char *line;
  } modes[] = {{ZR_LDMR_SEEK_BYTES, AVT_ALLOWED("REL_COUNT")}, {ZR_LDMR_SEEK_TIME, AVT_ALLOWED("REL_TIME")}};
  for (const auto &mode : modes) {
    if (seek_caps & mode.capability) continue;
    // find takes the first match, which is the right one because each of these two lines occurs
    // once in the template. A new list with the same value placed before A_ARG_TYPE_SeekMode would
    // be edited instead.
    const size_t at = xml.find(mode.line);
    if (at != std::string::npos) xml.erase(at, strlen(mode.line));
  }
  // A list needs one value at least: without any the mode is a plain text.
  static const char k_empty_list[] = "\t\t\t<allowedValueList>\r\n\t\t\t</allowedValueList>\r\n";
  // The other lists in the template each keep at least one value, so only the seek mode list can
  // match here. Its variable remains as a plain string.
  const size_t empty = xml.find(k_empty_list);
  if (empty != std::string::npos) xml.erase(empty, sizeof k_empty_list - 1);
  return xml;
}

// Asks the local renderer for its seek capabilities on every request, so the answer follows what
// it can do at that moment.
int upnp_xml_send_avt(HTTP_request *request) noexcept {
  if (!request) return 1;
  uint32_t caps = 0;
  // Sets caps back to 0 in case the failed call had already written to it. The description then
  // lists no seek modes, but is still sent.
  if (zr_ldmr_get_seek_capabilities(&caps) != 0) caps = 0;
  try {
    return send_xml(request, upnp_renderer_build_avt_description(caps));
  } catch (const std::bad_alloc &) {
    upnp_log_err_impl(LOG_HTTP, "renderer AVTransport description: out of memory");
    return HTTP_send_error_code(request, 500);
  }
}

// Reads the ranges from the backend for each request. When the dB range cannot be read, the
// backend gives 0 for both ends and the description shows a range from 0 to 0 instead of failing.
int upnp_xml_send_renderer_control(HTTP_request *request) noexcept {
  if (!request) return 1;
  try {
    return send_xml(request, upnp_renderer_build_control_description(renderer_getMaxVolume(), renderer_getMinVolDB(),
                                                                      renderer_getMaxVolDB()));
  } catch (const std::bad_alloc &) {
    upnp_log_err_impl(LOG_HTTP, "renderer control description: out of memory");
    return HTTP_send_error_code(request, 500);
  }
}
