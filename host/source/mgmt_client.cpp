/*
 * Talks to a storage driver's management interface through a special SCSI unit and turns the
 * replies into plain structures and text. Commands are packets written to sector 0. A read first
 * fetches a channel number from sector 0, writes a packet that names it, and then reads the reply
 * at the sector with that number. Packets carry generation_, the configuration generation last
 * seen, and the driver can refuse an outdated one, so Open comes first and Command refreshes it
 * when needed. The Format functions work on decoded data alone and send nothing.
 */
#include "host/mgmt_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "kx_config_admin.h"
#include "kx_config_format.h"
#include "kx_event_log.h"
#include "kx_logical_device.h"
#include "kx_mgmt_format.h"
#include "kx_physical_device.h"
#include "kx_status.h"
#include "sim/bytes.h"

namespace host {
namespace {

// Packets and replies are moved in whole sectors of this size, whatever sector size the disks
// have.
constexpr uint32_t kSector = 512;
constexpr uint32_t kProcessorDevice = 3;
constexpr uint32_t kMaxSectors = KX_CONFIG_MAX_REQUEST_SECTORS;

// Copies a value out of a reply at any alignment. A value that would reach past the end reads as
// 0, which the callers treat as no channel, no status or a wrong magic.
template <typename T>
T Load(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Writes at a byte offset and grows the packet when it is too short, filling a gap with zeros.
template <typename T>
void Store(std::vector<uint8_t>* bytes, size_t offset, T value) {
  if (bytes->size() < offset + sizeof(T)) bytes->resize(offset + sizeof(T), 0);
  std::memcpy(bytes->data() + offset, &value, sizeof(T));
}

// For fixed-width text fields that may have no terminator: reading stops at the first NUL or at
// the field's length, then spaces at both ends go. A field "  AB  " gives "AB", a blank one an
// empty string.
std::string Trimmed(const char* text, size_t length) {
  std::string s(text, strnlen(text, length));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Uses the 10-byte command while the address fits 32 bits and the count 16, else the 16-byte one.
// Sector 0xFFFFFFFF still goes in the short form, 0x100000000 needs the long one.
std::vector<uint8_t> Cdb(bool write, uint64_t lba, uint32_t sectors) {
  std::vector<uint8_t> cdb;
  if (lba > 0xFFFFFFFFull || sectors > 0xFFFF) {
    cdb.assign(16, 0);
    cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    sim::PutBe64(&cdb[2], lba);
    sim::PutBe32(&cdb[10], sectors);
  } else {
    cdb.assign(10, 0);
    cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
    sim::PutBe32(&cdb[2], static_cast<uint32_t>(lba));
    sim::PutBe16(&cdb[7], static_cast<uint16_t>(sectors));
  }
  return cdb;
}

// Codes without a name are shown in hex, so a new kind of task still prints something useful.
std::string TaskName(uint32_t kind) {
  switch (kind) {
    case KX_TASK_TRANSFORM:
      return "transform";
    case KX_TASK_CREATE:
      return "create";
    case KX_TASK_CHECK:
      return "check";
    case KX_TASK_COPY:
      return "copy";
    case KX_TASK_RESTORE:
      return "rebuild";
    case KX_TASK_ZERO:
      return "zero";
    case KX_TASK_CHECK_BITMAP:
      return "check bitmap";
    case KX_TASK_FLUSH_BITMAP:
      return "flush bitmap";
    case 0:
      return "none";
    default:
      return Hex(kind);
  }
}

std::string TaskStatusName(uint32_t status) {
  switch (status) {
    case KX_TASK_STATUS_RUNNING:
      return "running";
    case KX_TASK_STATUS_PAUSED:
      return "paused";
    case KX_TASK_STATUS_SHUTDOWN:
      return "shut down";
    case KX_TASK_STATUS_FAILED:
      return "failed";
    case KX_TASK_STATUS_STOPPED:
      return "stopped";
    case KX_TASK_STATUS_COMPLETED:
      return "completed";
    case KX_TASK_STATUS_NOT_COMPLETED:
      return "not completed";
    case KX_TASK_STATUS_SCANNING:
      return "scanning";
    case 0:
      return "none";
    default:
      return Hex(status);
  }
}

// Divides by 1024 until the value is below 1024 or the unit is TiB; larger sizes stay in TiB.
// 2097152 sectors of 512 bytes print as "1.0 GiB".
std::string Size(uint64_t sectors, uint32_t sector_size) {
  double bytes = static_cast<double>(sectors) * sector_size;
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", bytes, units[u]);
  return text;
}

}  // namespace

// The global spare flag wins over the type, so such a disk is not shown as a plain member.
std::string MgmtDisk::TypeName() const {
  if (global_spare) return "global spare";
  switch (type) {
    case KX_PD_TYPE_INITIALIZE:
      return "member";
    case KX_PD_TYPE_UNKNOWN:
      return "free";
    case KX_PD_TYPE_LEGACY:
      return "legacy";
    case KX_PD_TYPE_CORE:
      return "host";
    default:
      return Hex(type);
  }
}

// The name depends on the shape as well as the level code. Parity with 3 members in each of 2
// spans is raid50, the same in one span raid5; with a single member per span there is no
// redundancy, so both parity and mirror give raid0.
std::string MgmtArray::LevelName() const {
  switch (level) {
    case KX_LEVEL_PARITY:
      if (members_per_span <= 1) return "raid0";
      return spans > 1 ? "raid50" : "raid5";
    case KX_LEVEL_MIRROR:
      if (members_per_span <= 1) return "raid0";
      return spans > 1 ? "raid10" : "raid1";
    case KX_LEVEL_VOLUME:
      return "volume";
    case KX_LEVEL_LEGACY:
      return "legacy";
    default:
      return Hex(level);
  }
}

std::string MgmtArray::StateName() const {
  switch (state) {
    case KX_LD_STATE_NORMAL:
      return "normal";
    case KX_LD_STATE_CRITICAL:
      return "degraded";
    case KX_LD_STATE_OFFLINE:
      return "offline";
    default:
      return Hex(state);
  }
}

// The host:: prefix is needed: inside the class the plain name would find the member itself, which
// takes no argument.
std::string MgmtArray::TaskName() const { return host::TaskName(task_kind); }
std::string MgmtArray::TaskStatusName() const { return host::TaskStatusName(task_status); }

// Lists global spares and disks that an array names as its own spare, each disk once even when
// several arrays name it. The pointers lead into disks and are valid only until that list changes.
std::vector<const MgmtDisk*> MgmtConfig::Spares() const {
  std::vector<const MgmtDisk*> spares;
  for (const MgmtDisk& d : disks) {
    bool dedicated = false;
    for (const MgmtArray& a : arrays) {
      dedicated |= std::find(a.spare_ids.begin(), a.spare_ids.end(), d.id) != a.spare_ids.end();
    }
    if (d.global_spare || dedicated) spares.push_back(&d);
  }
  return spares;
}

// Searches the listed arrays only; a partner record kept under its array is not found. Null means
// there is no such id.
const MgmtArray* MgmtConfig::FindArray(uint64_t id) const {
  for (const MgmtArray& a : arrays) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const MgmtDisk* MgmtConfig::FindDisk(uint64_t id) const {
  for (const MgmtDisk& d : disks) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Transport

MgmtClient::MgmtClient(Computer& computer) : computer_(computer) {}

// Takes the first processor-type unit as the configuration unit and reads the current generation.
// Failing to read it does not fail the open: a command refused for its generation fetches it
// again.
bool MgmtClient::Open(std::string* error) {
  for (const std::shared_ptr<Unit>& unit : computer_.Units()) {
    if (unit->info().device_type == kProcessorDevice) {
      unit_ = unit;
      RefreshGeneration();
      return true;
    }
  }
  if (error != nullptr) *error = "no configuration unit";
  return false;
}

// For failures with no answer from the driver: the reply keeps its default values and the reason
// is found only in last_error_.
MgmtReply MgmtClient::Fail(const std::string& why) {
  last_error_ = why;
  MgmtReply reply;
  return reply;
}

// Builds the header that starts each packet, with the generation known at this moment. It has to
// be built anew after generation_ changes. Command passes channel 0, since it reads no reply.
std::vector<uint8_t> MgmtClient::Header(uint32_t command, uint32_t channel,
                                        uint32_t host_flags) const {
  KX_CONFIG_WRITE_COMMAND header{};
  header.Command = static_cast<int32_t>(command);
  header.ChannelId = channel;
  header.GenerationNumber = generation_;
  header.HostFlags = host_flags;
  header.ApiMajorVersion = KX_CONFIG_API_MAJOR;
  header.ApiMinorVersion = KX_CONFIG_API_MINOR;
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

// Reads whole sectors of the configuration unit. The SCSI result says only whether it worked; on
// failure the status is 0 and the cause has to be asked for with CommandStatus.
MgmtReply MgmtClient::ReadSectors(uint64_t lba, uint32_t sectors) {
  if (unit_ == nullptr) return Fail("the configuration unit is not open");
  MgmtReply reply;
  reply.data.assign(static_cast<size_t>(sectors) * kSector, 0);
  ScsiResult r = unit_->Raw(Cdb(false, lba, sectors), SRB_FLAGS_DATA_IN, reply.data.data(),
                            static_cast<uint32_t>(reply.data.size()));
  reply.srb_status = r.srb_status;
  reply.status = r.ok() ? KX_STATUS_SUCCESS : 0;
  return reply;
}

// Sends a packet to sector 0, padded with zeros to whole sectors: 600 bytes go as 1024. When the
// write fails, the driver's own status is looked up under ring_generation, which must be the
// generation the packet carried.
MgmtReply MgmtClient::WritePacket(const std::vector<uint8_t>& packet, uint64_t ring_generation) {
  if (unit_ == nullptr) return Fail("the configuration unit is not open");
  std::vector<uint8_t> padded = packet;
  padded.resize((packet.size() + kSector - 1) / kSector * kSector, 0);
  uint32_t sectors = static_cast<uint32_t>(padded.size() / kSector);
  MgmtReply reply;
  ScsiResult r = unit_->Raw(Cdb(true, 0, sectors), SRB_FLAGS_DATA_OUT, padded.data(),
                            static_cast<uint32_t>(padded.size()));
  reply.srb_status = r.srb_status;
  if (r.ok()) {
    reply.status = KX_STATUS_SUCCESS;
  } else {
    uint32_t status = CommandStatus(ring_generation);
    // No status could be fetched, so a general error stands in for 0, which would read as no
    // answer.
    reply.status = status != 0 ? status : KX_STATUS_ERROR;
  }
  return reply;
}

// A read of sector 0 returns a channel number in its first four bytes. That number is also the
// sector where the reply is read later; 0 means failure.
uint32_t MgmtClient::NewChannel() {
  MgmtReply r = ReadSectors(0, 1);
  return r.status == KX_STATUS_SUCCESS ? Load<uint32_t>(r.data, 0) : 0;
}

// Asks the driver for the status kept for a packet of the given generation, through a channel of
// its own. It returns 0 when any step fails, and callers replace that with a general error.
uint32_t MgmtClient::CommandStatus(uint64_t generation) {
  uint32_t channel = NewChannel();
  // This also covers a unit that is not open, as NewChannel then returns 0, so unit_ is valid
  // below.
  if (channel == 0) return 0;
  std::vector<uint8_t> packet = Header(KX_CMD_WRITE_PART_OF_READ, channel);
  Store<uint32_t>(&packet, 32, KX_CMD_GET_COMMAND_STATUS);
  Store<uint64_t>(&packet, 36, generation);
  packet.resize(kSector, 0);
  // Written directly and not through WritePacket, which calls this function when a write fails and
  // could recurse without end.
  ScsiResult w = unit_->Raw(Cdb(true, 0, 1), SRB_FLAGS_DATA_OUT, packet.data(), kSector);
  if (!w.ok()) return 0;
  MgmtReply r = ReadSectors(channel, 1);
  return r.status == KX_STATUS_SUCCESS ? Load<uint32_t>(r.data, 0) : 0;
}

// Sends a command that has no reply data. If it is refused for its generation, the generation is
// read again and the command is sent once more with the same parameters: with 7 known here and 9
// in the driver, the first try carries 7 and the second 9.
MgmtReply MgmtClient::Command(uint32_t command, const std::vector<uint8_t>& parameters,
                              uint32_t host_flags) {
  MgmtReply reply;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built inside the loop so that the second try picks up the refreshed generation.
    std::vector<uint8_t> packet = Header(command, 0, host_flags);
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    // Checked before anything is sent; the header counts towards the limit.
    if (packet.size() > static_cast<size_t>(kMaxSectors) * kSector) {
      return Fail("packet longer than 64 KiB");
    }
    reply = WritePacket(packet, generation_);
    if (reply.status != KX_STATUS_WRONG_GENERATION || attempt != 0) break;
    uint64_t before = generation_;
    // An unchanged generation means that the refusal had another cause, such as configuration
    // changes being disabled, so the same packet would only fail again.
    if (!RefreshGeneration() || generation_ == before) break;
  }
  if (!reply.ok())
    last_error_ = "command " + std::to_string(command) + ": " + StatusText(reply.status);
  return reply;
}

// Runs a read command: get a channel, store the command under it, then read the reply from the
// sector with the channel's number. The reply is rounded up to whole sectors, so its data may be
// longer than reply_bytes; 4608 bytes are exactly 9 sectors.
MgmtReply MgmtClient::Read(uint32_t code, const std::vector<uint8_t>& parameters,
                           uint32_t reply_bytes) {
  uint32_t channel = NewChannel();
  if (channel == 0) return Fail("no channel id");
  std::vector<uint8_t> packet = Header(KX_CMD_WRITE_PART_OF_READ, channel);
  // The code goes in first, so that the parameters appended next follow directly behind it.
  Store<uint32_t>(&packet, 32, code);
  packet.insert(packet.end(), parameters.begin(), parameters.end());
  // A stored read command has a fixed minimum length; short parameters are filled up with zeros.
  packet.resize(std::max<size_t>(packet.size(), 32 + KX_READ_COMMAND_SIZE), 0);
  MgmtReply stored = WritePacket(packet, generation_);
  if (!stored.ok()) return Fail("the read command was not stored: " + StatusText(stored.status));
  // At least one sector is read, even when no reply bytes are asked for.
  uint32_t sectors = std::max<uint32_t>(1, (reply_bytes + kSector - 1) / kSector);
  MgmtReply reply = ReadSectors(channel, sectors);
  if (reply.status != KX_STATUS_SUCCESS) {
    // The read failed in the core; its status is in the ring under the last packet's
    // generation, which is ours.
    uint32_t status = CommandStatus(generation_);
    reply.status = status != 0 ? status : KX_STATUS_ERROR;
    last_error_ = "read " + Hex(code) + ": " + StatusText(reply.status);
  }
  return reply;
}

// Reads the head of the current configuration only for its generation number. On failure
// generation_ keeps its old value, which Command compares to decide whether a second try makes
// sense.
bool MgmtClient::RefreshGeneration() {
  std::vector<uint8_t> parameters(4, 0);
  MgmtReply r = Read(KX_CMD_GET_CONFIG_INFO, parameters, kSector);
  // A one-sector read of the configuration gets its header (and 26 for the rest).
  if (r.data.size() < sizeof(KX_CONFIG_PACKET) ||
      Load<uint64_t>(r.data, offsetof(KX_CONFIG_PACKET, Magic)) != KX_CONFIG_PACKET_MAGIC) {
    return false;
  }
  generation_ = Load<uint64_t>(r.data, offsetof(KX_CONFIG_PACKET, GenerationNumber));
  return true;
}

// ---------------------------------------------------------------------------------------
// Decoded reads

bool MgmtClient::QueryCreateSize(const std::vector<uint8_t>& create_parameters, uint32_t members,
                                 uint64_t* size_mib, std::string* error) {
  // The stored read command is 172 bytes and 16 per member, all of which must be sent.
  std::vector<uint8_t> parameters = create_parameters;
  // The first 4 bytes of the stored command are the code, which Read adds itself, so the
  // parameters are 4 fewer. For 3 members that is 172 + 48 - 4 = 216 bytes.
  const size_t stored = KX_READ_COMMAND_SIZE + static_cast<size_t>(members) * 16 - 4;
  if (parameters.size() < stored) parameters.resize(stored, 0);
  // Room for 1024 bytes and 16 per member: 3 members need 1072 bytes, which Read rounds up to 3
  // sectors.
  MgmtReply r = Read(KX_CMD_QUERY_CREATE_SIZE, parameters, 1024 + 16 * members);
  if (!r.ok() || r.data.size() < sizeof(KX_CREATE_QUERY_RESULT)) {
    if (error != nullptr) *error = "size query: " + StatusText(r.status);
    return false;
  }
  *size_mib = Load<uint64_t>(r.data, offsetof(KX_CREATE_QUERY_RESULT, SizeMiB));
  return true;
}

// Reads the configuration in two steps, one sector for the total size and then the whole packet,
// and decodes its disk and array records. Generation 0 asks for the current one. *config stays
// untouched until the whole packet has arrived; a malformed record after that leaves it partly
// filled.
bool MgmtClient::ReadConfig(MgmtConfig* config, std::string* error, uint32_t generation) {
  auto fail = [&](const std::string& why) {
    last_error_ = why;
    if (error != nullptr) *error = why;
    return false;
  };
  std::vector<uint8_t> parameters(4, 0);
  Store<uint32_t>(&parameters, 0, generation);
  MgmtReply head = Read(KX_CMD_GET_CONFIG_INFO, parameters, kSector);
  if (head.data.size() < sizeof(KX_CONFIG_PACKET) ||
      Load<uint64_t>(head.data, offsetof(KX_CONFIG_PACKET, Magic)) != KX_CONFIG_PACKET_MAGIC) {
    return fail("no configuration packet: " + StatusText(head.status));
  }
  uint32_t total = Load<uint32_t>(head.data, offsetof(KX_CONFIG_PACKET, TotalSize));
  // Limits the size before it is used for the next read, so a bad value cannot ask for a huge
  // buffer. It also makes sure that the header fits the data copied below.
  if (total < sizeof(KX_CONFIG_PACKET) || total > KX_MGMT_DATA_TRANSFER_LIMIT) {
    return fail("configuration packet of " + std::to_string(total) + " bytes");
  }
  // A packet that fits one sector has already arrived in full. A total of 3000 bytes is read again
  // as 6 sectors.
  MgmtReply full = total <= kSector ? head : Read(KX_CMD_GET_CONFIG_INFO, parameters, total);
  if (!full.ok()) return fail("configuration read: " + StatusText(full.status));
  const std::vector<uint8_t>& p = full.data;
  KX_CONFIG_PACKET header{};
  std::memcpy(&header, p.data(), sizeof(header));
  *config = MgmtConfig{};
  config->generation = header.GenerationNumber;
  // An older packet's generation is history, not what the next command must carry.
  if (generation == 0) generation_ = header.GenerationNumber;

  // Added in 64 bits, so two large 32-bit fields cannot wrap around to a small end and pass the
  // check.
  const uint64_t disk_end = static_cast<uint64_t>(header.DiskRecordOffset) + header.DiskRecordBytes;
  if (disk_end > p.size()) return fail("disk records past the packet");
  for (uint64_t at = header.DiskRecordOffset;
       at + sizeof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL) <= disk_end;
       at += sizeof(KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL)) {
    KX_CONFIG_PHYSICAL_DEVICE_RECORD_FULL r{};
    std::memcpy(&r, p.data() + at, sizeof(r));
    // Only physical device records are disks, and those of type CORE are left out of the list.
    if (r.Compact.Kind != KX_CONFIG_RECORD_PHYSICAL_DEVICE || r.Compact.Type == KX_PD_TYPE_CORE) {
      continue;
    }
    MgmtDisk d;
    d.id = r.Compact.DeviceID;
    d.handle = r.Compact.HandleLow;
    d.route = r.Compact.HandleHigh;
    d.sectors = r.Compact.Capacity;
    // The record has just a flag for 4096-byte sectors; anything else counts as 512.
    d.sector_size = r.Compact.Is4K != 0 ? 4096 : 512;
    d.type = r.Compact.Type;
    d.state = r.Compact.State;
    d.global_spare = (r.Compact.SpareFlags & KX_PD_SPARE_GLOBAL) != 0;
    d.largest_free_sectors = r.LargestFreeSectors;
    d.total_free_sectors = r.TotalFreeSectors;
    d.model = Trimmed(r.Model, sizeof(r.Model));
    d.serial = Trimmed(r.SerialNumber, sizeof(r.SerialNumber));
    // The serial number is also kept at its full width, with its padding, beside the trimmed one
    // for display.
    d.serial_field.assign(r.SerialNumber, sizeof(r.SerialNumber));
    d.firmware = Trimmed(r.FirmwareRevision, sizeof(r.FirmwareRevision));
    // Turns an ASCII digit into its number: '2' is 0x32, and less 0x30 that is 2.
    d.controller = static_cast<uint8_t>(r.ControllerDigit) - uint32_t{'0'};
    d.port = static_cast<uint8_t>(r.PortDigit) - uint32_t{'0'};
    d.disk_flags = r.Compact.DiskFlags;
    config->disks.push_back(d);
  }

  const uint64_t logical_end =
      static_cast<uint64_t>(header.LogicalRecordOffset) + header.LogicalRecordBytes;
  if (logical_end > p.size()) return fail("array records past the packet");
  uint64_t at = header.LogicalRecordOffset;
  // Set when the array just stored says that its partner record comes next. For records A with the
  // flag, B and C, the result is array A with partner B, then array C.
  bool partner_next = false;
  // Array records vary in length, so each one is checked before the walk moves on by its
  // RecordSize.
  while (at + sizeof(KX_CONFIG_LOGICAL_DEVICE_RECORD) <= logical_end) {
    KX_CONFIG_LOGICAL_DEVICE_RECORD h{};
    std::memcpy(&h, p.data() + at, sizeof(h));
    // Computed in 64 bits like the size below, so large counts cannot overflow. 2 spans of 3
    // members have 6 element records.
    const uint64_t elements = static_cast<uint64_t>(h.Spans) * h.Members;
    const uint64_t need = sizeof(h) + elements * sizeof(KX_CONFIG_ELEMENT_RECORD) +
                          (static_cast<uint64_t>(h.ParentCount) + h.SpareCount) * 16;
    // The record must hold everything its counts promise and end inside the section. This keeps
    // the copies below within the packet, and because need includes the fixed part, the walk moves
    // forward each time.
    if (h.Kind != KX_CONFIG_RECORD_LOGICAL_DEVICE || h.RecordSize < need ||
        at + h.RecordSize > logical_end) {
      return fail("malformed array record");
    }
    MgmtArray a;
    a.id = h.Id.DeviceID;
    a.handle = h.Id.DeviceHandle.Internal;
    a.level = h.Level;
    a.state = h.State;
    a.sectors = h.Capacity;
    // Any value other than 4096 is taken as 512, as for the disks.
    a.sector_size = h.SectorSize == 4096 ? 4096 : 512;
    a.spans = h.Spans;
    a.members_per_span = h.Members;
    a.cache_policy = h.CachePolicy;
    a.options = h.Options;
    a.priority = h.Priority;
    a.task_kind = h.TaskKind;
    a.task_status = h.TaskStatus;
    a.progress = h.Progress;
    a.label = Trimmed(h.Label, sizeof(h.Label));
    // This cursor runs through the variable part in its stored order: elements, parents, then
    // spares.
    uint64_t e = at + sizeof(h);
    for (uint64_t i = 0; i < elements; ++i, e += sizeof(KX_CONFIG_ELEMENT_RECORD)) {
      KX_CONFIG_ELEMENT_RECORD er{};
      std::memcpy(&er, p.data() + e, sizeof(er));
      a.members.push_back({er.Disk.DeviceID, er.Disk.DeviceHandle.Internal,
                           er.Disk.DeviceHandle.Route, er.DataStart, er.DataSectors, er.Flags});
    }
    // Parent entries are skipped, but their 16 bytes each must be counted to reach the spares.
    e += static_cast<uint64_t>(h.ParentCount) * 16;
    for (uint32_t i = 0; i < h.SpareCount; ++i, e += 16) {
      // Only the id in the first 8 of the 16 bytes is kept.
      a.spare_ids.push_back(Load<uint64_t>(p, e));
    }
    // While a task runs, the array's transform partner record follows the array's own: it is
    // kept apart, under its array, so that the array is listed (and counted) once.
    if (partner_next && !config->arrays.empty()) {
      // A copy under the last listed array. The partner's own PartnerFollows is not looked at, so
      // an array has at most one partner and the next record is listed normally.
      config->arrays.back().partner = std::make_shared<MgmtArray>(a);
      partner_next = false;
    } else {
      partner_next = h.PartnerFollows == 1;
      config->arrays.push_back(a);
    }
    at += h.RecordSize;
  }
  return true;
}

// Reads events starting from a sequence number. The reply has a header sector, with the count at
// byte 8, the next sequence at 12 and the length of the records at 32, and the records start in
// the second sector. *events is replaced on success and left alone on failure.
bool MgmtClient::ReadEvents(uint32_t from_sequence, std::vector<MgmtEvent>* events,
                            uint32_t* next_sequence, std::string* error) {
  std::vector<uint8_t> parameters(4, 0);
  std::memcpy(parameters.data(), &from_sequence, 4);
  // The header and up to 102 records of 40 bytes in 4 KiB after it.
  MgmtReply r = Read(KX_CMD_GET_EVENTS, parameters, kSector + 4096);
  if (!r.ok()) {
    if (error != nullptr) *error = last_error_;
    return false;
  }
  uint32_t count = Load<uint32_t>(r.data, 8);
  uint64_t bytes = Load<uint64_t>(r.data, 32);
  // Lets the caller go on from here with the next call. It is stored before the reply is checked,
  // so use it only when the call succeeds.
  if (next_sequence != nullptr) *next_sequence = Load<uint32_t>(r.data, 12);
  // The count and the length must agree and the records must lie inside the data received, or the
  // copies below would read past the buffer. Three 40-byte records need a length of exactly 120.
  if (bytes != static_cast<uint64_t>(count) * sizeof(KX_EVENT_RECORD) ||
      kSector + bytes > r.data.size()) {
    if (error != nullptr) *error = "malformed event reply";
    return false;
  }
  events->clear();
  for (uint32_t i = 0; i < count; ++i) {
    KX_EVENT_RECORD record{};
    std::memcpy(&record, r.data.data() + kSector + i * sizeof(record), sizeof(record));
    MgmtEvent e;
    e.sequence = record.Sequence;
    e.code = record.Code;
    std::memcpy(e.arguments, record.Argument, sizeof(e.arguments));
    events->push_back(e);
  }
  return true;
}

// Reads the counters, and with reset set uses the command that also resets them. *s is written
// only after a good reply, so a failed call keeps the earlier figures.
bool MgmtClient::ReadStatistics(MgmtStatistics* s, bool reset, std::string* error) {
  MgmtReply r = Read(reset ? KX_CMD_GET_AND_RESET_STATISTICS : KX_CMD_GET_STATISTICS, {},
                     KX_MGMT_STATISTICS_BYTES);
  if (!r.ok()) {
    if (error != nullptr) *error = last_error_;
    return false;
  }
  KX_MGMT_STATISTICS_REPLY reply{};
  std::memcpy(&reply, r.data.data(), sizeof(reply));
  *s = MgmtStatistics{};
  s->version = Trimmed(reply.Version, sizeof(reply.Version));
  s->controller = Trimmed(reply.ControllerName, sizeof(reply.ControllerName));
  s->generation = reply.Generation;
  s->host_sectors = reply.HostSectors;
  s->bus_sectors = reply.BusSectors;
  s->bus_in_flight = reply.BusIosInFlight;
  s->bus_peak = reply.BusIosPeak;
  s->bus_total = reply.BusIosTotal;
  s->host_in_flight = reply.HostRequestsInFlight;
  s->host_peak = reply.HostRequestsPeak;
  s->host_total = reply.HostRequestsTotal;
  s->free_iocs = reply.FreeIocs;
  s->free_buffers = reply.FreeDataBuffers;
  s->pool_free_bytes = reply.PoolFreeBytes;
  // The undecoded reply is kept as well, for fields that have no member of their own here.
  s->raw.assign(r.data.begin(), r.data.begin() + sizeof(reply));
  return true;
}

// ---------------------------------------------------------------------------------------
// Renderings

std::string FormatArrays(const MgmtConfig& config, bool json) {
  // Both forms walk the same arrays, but the JSON one gives more: spans, sector sizes and member
  // flags appear only there.
  std::ostringstream out;
  if (json) {
    out << "{\"generation\": " << config.generation << ", \"arrays\": [";
    for (size_t i = 0; i < config.arrays.size(); ++i) {
      const MgmtArray& a = config.arrays[i];
      // The id is written as a hex string, because many JSON readers keep numbers as doubles and
      // would round a 64-bit value. The separator comes before each entry except the first, so no
      // comma is left at the end.
      out << (i ? ", " : "") << "{\"id\": " << JsonString(Hex(a.id)) << ", \"handle\": " << a.handle
          << ", \"level\": " << JsonString(a.LevelName())
          << ", \"state\": " << JsonString(a.StateName()) << ", \"sectors\": " << a.sectors
          << ", \"sector_size\": " << a.sector_size << ", \"spans\": " << a.spans
          << ", \"members_per_span\": " << a.members_per_span
          << ", \"label\": " << JsonString(a.label) << ", \"members\": [";
      for (size_t m = 0; m < a.members.size(); ++m) {
        const MgmtMember& e = a.members[m];
        out << (m ? ", " : "") << "{\"disk\": " << JsonString(Hex(e.disk_id))
            << ", \"start\": " << e.start << ", \"sectors\": " << e.sectors
            << ", \"flags\": " << e.flags << "}";
      }
      out << "]";
      // The task keys are left out entirely when no task exists, so a reader has to test for them.
      if (a.HasTask()) {
        out << ", \"task\": " << JsonString(a.TaskName())
            << ", \"task_status\": " << JsonString(a.TaskStatusName())
            << ", \"progress\": " << a.progress;
      }
      // A partner appears inside its array and not as an entry of its own, and of its members only
      // the disk ids are given.
      if (a.partner != nullptr) {
        const MgmtArray& t = *a.partner;
        out << ", \"partner\": {\"level\": " << JsonString(t.LevelName())
            << ", \"state\": " << JsonString(t.StateName()) << ", \"sectors\": " << t.sectors
            << ", \"members\": [";
        for (size_t m = 0; m < t.members.size(); ++m)
          out << (m ? ", " : "") << JsonString(Hex(t.members[m].disk_id));
        out << "]}";
      }
      out << "}";
    }
    out << "]}\n";
    return out.str();
  }
  out << "generation " << config.generation << ", " << config.arrays.size() << " arrays\n";
  for (const MgmtArray& a : config.arrays) {
    out << "array " << a.handle << "  " << Hex(a.id) << "  " << a.LevelName() << "  "
        << a.StateName() << "  " << Size(a.sectors, a.sector_size) << "  " << a.members.size()
        << " members";
    if (!a.label.empty()) out << "  \"" << a.label << "\"";
    if (a.HasTask()) {
      char percent[16];
      // Percent with one decimal: 12.34 prints as "12.3%".
      std::snprintf(percent, sizeof(percent), "%.1f%%", a.Percent());
      out << "  (" << a.TaskName() << " " << a.TaskStatusName() << ", " << percent << " done)";
    }
    out << "\n";
    for (const MgmtMember& e : a.members) {
      out << "    disk " << Hex(e.disk_id) << "  from sector " << e.start << ", " << e.sectors
          << " sectors\n";
    }
    if (a.partner != nullptr) {
      out << "    the task's partner record: " << a.partner->LevelName() << "  "
          << a.partner->StateName() << "  " << Size(a.partner->sectors, a.partner->sector_size)
          << "  " << a.partner->members.size() << " members\n";
    }
  }
  return out.str();
}

// The JSON form also carries the route, the sector counts and the largest free extent; the text
// form gives the capacity in readable units instead.
std::string FormatDisks(const MgmtConfig& config, bool json) {
  std::ostringstream out;
  if (json) {
    out << "{\"disks\": [";
    for (size_t i = 0; i < config.disks.size(); ++i) {
      const MgmtDisk& d = config.disks[i];
      out << (i ? ", " : "") << "{\"id\": " << JsonString(Hex(d.id)) << ", \"handle\": " << d.handle
          << ", \"route\": " << d.route << ", \"sectors\": " << d.sectors
          << ", \"sector_size\": " << d.sector_size << ", \"type\": " << JsonString(d.TypeName())
          << ", \"model\": " << JsonString(d.model) << ", \"serial\": " << JsonString(d.serial)
          << ", \"largest_free_sectors\": " << d.largest_free_sectors << "}";
    }
    out << "]}\n";
    return out.str();
  }
  out << config.disks.size() << " disks\n";
  for (const MgmtDisk& d : config.disks) {
    out << "disk " << d.handle << "  " << Hex(d.id) << "  " << d.TypeName() << "  "
        << Size(d.sectors, d.sector_size) << "  " << d.model << "  " << d.serial << "\n";
  }
  return out.str();
}

std::string FormatSpares(const MgmtConfig& config, bool json) {
  std::ostringstream out;
  std::vector<const MgmtDisk*> spares = config.Spares();
  // Tells what a spare serves. Global wins over an array's own list, and of several arrays naming
  // the disk the first is given. The empty string is not reached for disks from Spares, which
  // selects by the same two tests.
  auto owner = [&](const MgmtDisk* d) -> std::string {
    if (d->global_spare) return "global";
    for (const MgmtArray& a : config.arrays) {
      if (std::find(a.spare_ids.begin(), a.spare_ids.end(), d->id) != a.spare_ids.end()) {
        return "array " + std::to_string(a.handle);
      }
    }
    return "";
  };
  if (json) {
    out << "{\"spares\": [";
    for (size_t i = 0; i < spares.size(); ++i) {
      out << (i ? ", " : "") << "{\"disk\": " << JsonString(Hex(spares[i]->id))
          << ", \"for\": " << JsonString(owner(spares[i])) << "}";
    }
    out << "]}\n";
    return out.str();
  }
  out << spares.size() << " spares\n";
  for (const MgmtDisk* d : spares) out << "disk " << Hex(d->id) << "  " << owner(d) << "\n";
  return out.str();
}

// Lists the arrays that have a task, in configuration order. Partners are not looked at, so a task
// appears once, under the array itself.
std::string FormatTasks(const MgmtConfig& config, bool json) {
  std::ostringstream out;
  std::vector<const MgmtArray*> tasks;
  for (const MgmtArray& a : config.arrays) {
    // Pointers into the caller's configuration, which stays unchanged during this call.
    if (a.HasTask()) tasks.push_back(&a);
  }
  if (json) {
    out << "{\"tasks\": [";
    for (size_t i = 0; i < tasks.size(); ++i) {
      out << (i ? ", " : "") << "{\"array\": " << tasks[i]->handle
          << ", \"task\": " << JsonString(TaskName(tasks[i]->task_kind))
          << ", \"status\": " << JsonString(TaskStatusName(tasks[i]->task_status))
          << ", \"progress\": " << tasks[i]->progress << ", \"percent\": " << tasks[i]->Percent()
          << "}";
    }
    out << "]}\n";
    return out.str();
  }
  out << tasks.size() << " tasks\n";
  for (const MgmtArray* a : tasks) {
    char percent[16];
    std::snprintf(percent, sizeof(percent), "%.1f%%", a->Percent());
    out << "array " << a->handle << "  " << TaskName(a->task_kind) << "  "
        << TaskStatusName(a->task_status) << "  " << percent << " done (progress " << a->progress
        << ")\n";
  }
  return out.str();
}

// Prints each event with its meaning where DescribeEvent knows the code. In JSON the eight raw
// arguments are always given; in text they appear only for an event without a description.
std::string FormatEvents(const std::vector<MgmtEvent>& events, bool json) {
  std::ostringstream out;
  // Reused from one event to the next, so they may be read only after DescribeEvent has returned
  // true for the current one.
  std::string meaning;
  std::vector<std::pair<std::string, std::string>> named;
  if (json) {
    out << "{\"events\": [";
    for (size_t i = 0; i < events.size(); ++i) {
      out << (i ? ", " : "") << "{\"sequence\": " << events[i].sequence
          << ", \"code\": " << events[i].code;
      if (DescribeEvent(events[i], &meaning, &named)) {
        out << ", \"meaning\": " << JsonString(meaning);
        // The described values become keys of the event object itself, beside sequence and code,
        // and all of them are strings.
        for (const auto& [name, value] : named)
          out << ", " << JsonString(name) << ": " << JsonString(value);
      }
      out << ", \"arguments\": [";
      for (int a = 0; a < 8; ++a) out << (a ? ", " : "") << events[i].arguments[a];
      out << "]}";
    }
    out << "]}\n";
    return out.str();
  }
  out << events.size() << " events\n";
  for (const MgmtEvent& e : events) {
    out << "#" << e.sequence << "  event " << e.code << " ";
    if (DescribeEvent(e, &meaning, &named)) {
      out << " " << meaning;
      // The first value follows a colon and the others a comma, as in "meaning: name value, name
      // value".
      for (size_t n = 0; n < named.size(); ++n)
        out << (n ? ", " : ": ") << named[n].first << " " << named[n].second;
    } else {
      for (int a = 0; a < 8; ++a) out << " " << Hex(e.arguments[a]);
    }
    out << "\n";
  }
  return out.str();
}

// Prints the decoded counters only; the raw reply bytes kept in the structure are not shown in
// either form.
std::string FormatStatistics(const MgmtStatistics& s, bool json) {
  std::ostringstream out;
  if (json) {
    out << "{\"version\": " << JsonString(s.version)
        << ", \"controller\": " << JsonString(s.controller) << ", \"generation\": " << s.generation
        << ", \"host_sectors\": " << s.host_sectors << ", \"bus_sectors\": " << s.bus_sectors
        << ", \"host_requests\": {\"in_flight\": " << s.host_in_flight
        << ", \"peak\": " << s.host_peak << ", \"total\": " << s.host_total << "}"
        << ", \"bus_ios\": {\"in_flight\": " << s.bus_in_flight << ", \"peak\": " << s.bus_peak
        << ", \"total\": " << s.bus_total << "}"
        << ", \"free_iocs\": " << s.free_iocs << ", \"free_buffers\": " << s.free_buffers
        << ", \"pool_free_bytes\": " << s.pool_free_bytes << "}\n";
    return out.str();
  }
  out << "driver " << s.version << " on " << s.controller << ", generation " << s.generation << "\n"
      << "host requests  in flight " << s.host_in_flight << ", peak " << s.host_peak << ", total "
      << s.host_total << ", sectors " << s.host_sectors << "\n"
      << "bus I/Os       in flight " << s.bus_in_flight << ", peak " << s.bus_peak << ", total "
      << s.bus_total << ", sectors " << s.bus_sectors << "\n"
      << "free           IOCs " << s.free_iocs << ", data buffers " << s.free_buffers
      << ", pool bytes " << s.pool_free_bytes << "\n";
  return out.str();
}

// Words for a status, used in error messages. 0 is not a driver status but the mark for no answer,
// and an unknown number is printed in decimal.
std::string StatusText(uint32_t status) {
  switch (status) {
    case KX_STATUS_SUCCESS:
      return "success";
    case KX_STATUS_ERROR:
      return "failed";
    case KX_STATUS_INVALID_PARAMETER:
      return "invalid parameter";
    case KX_STATUS_UNSUPPORTED:
      return "not supported";
    case KX_STATUS_UNKNOWN_COMMAND:
      return "unknown command";
    case KX_STATUS_BAD_OFFSET:
      return "unknown write command";
    case KX_STATUS_KEY_EXISTS:
      return "channel in use";
    case KX_STATUS_NOT_FOUND:
      return "not found";
    case KX_STATUS_BUFFER_TOO_SMALL:
      return "reply longer than the buffer";
    case KX_STATUS_NO_DEVICE:
      return "no such device";
    case KX_STATUS_BAD_ROUTE:
      return "no such bus";
    // Command passes this on only after it has tried to refresh the generation, hence the second
    // cause in the text.
    case KX_STATUS_WRONG_GENERATION:
      return "wrong generation or configuration changes disabled";
    case KX_STATUS_UPDATE_PENDING:
      return "a configuration update is pending";
    case KX_STATUS_BUSY:
      return "busy";
    case KX_STATUS_DEGRADED:
      return "array degraded";
    case KX_STATUS_DEVICE_OFFLINE:
      return "array offline";
    case KX_STATUS_NOT_ALLOWED:
      return "not allowed";
    case KX_STATUS_NO_MEMORY:
      return "no memory";
    case KX_STATUS_INVALID_SUBCODE:
      return "invalid sub-code";
    case KX_STATUS_SHUTDOWN:
      return "refused: stopped or rescanning";
    case KX_STATUS_WRONG_API_VERSION:
      return "wrong interface version";
    case KX_STATUS_CONTROLLER_NOT_FOUND:
      return "no such controller";
    case KX_STATUS_TRANSFER_TOO_LARGE:
      return "transfer too large";
    case KX_STATUS_ZERO_LENGTH:
      return "zero length";
    case KX_STATUS_DEVICE_MISSING:
      return "device missing";
    case KX_STATUS_NO_BUFFER:
      return "no buffer";
    case KX_STATUS_IO_ERROR:
      return "I/O error";
    case KX_STATUS_OUT_OF_RANGE:
      return "out of range";
    case KX_STATUS_XOR_ERROR:
      return "parity engine error";
    case KX_STATUS_COMPARE_MISMATCH:
      return "compare mismatch";
    case KX_STATUS_TIMEOUT:
      return "timed out";
    // Two codes share one text, so compare the codes where the difference matters.
    case KX_STATUS_MEDIUM_ERROR:
    case KX_STATUS_MEDIUM_ERROR_BBR:
      return "medium error";
    case KX_STATUS_DUPLICATE_DEVICE:
      return "a disk is named twice or is in use already";
    case KX_STATUS_NO_SPACE:
      return "not enough free space on the disks";
    case KX_STATUS_NO_FREE_HANDLE:
      return "no free array number";
    case KX_STATUS_NO_SPARE:
      return "no spare";
    case KX_STATUS_NO_CHANGE:
      return "nothing to change";
    case KX_STATUS_NOT_INITIALIZED:
      return "a disk is no member disk (a passed-through LEGACY disk: delete its legacy array "
             "first)";
    case KX_STATUS_ABORTED:
      return "aborted";
    case KX_STATUS_NO_PARTNER:
      return "the task's array or partner is missing";
    case KX_STATUS_FW_CRC_MISMATCH:
      return "firmware checksum mismatch";
    case KX_STATUS_FW_BAD_SEQUENCE:
      return "firmware pieces out of sequence";
    case KX_STATUS_FW_UNALIGNED_OFFSET:
      return "firmware offset unaligned";
    case KX_STATUS_FW_IMAGE_TOO_SMALL:
      return "firmware image too small";
    case KX_STATUS_FW_WRITE_FAILED:
      return "firmware write failed";
    case KX_STATUS_FW_ID_MISMATCH:
      return "firmware is for another device";
    case KX_STATUS_STATE_UNKNOWN:
      return "state unknown";
    case KX_STATUS_SMART_ERROR:
      return "SMART error";
    case KX_STATUS_FW_UNALIGNED_SIZE:
      return "firmware size unaligned";
    case KX_STATUS_UNRECOVERABLE:
      return "unrecoverable: two failures in one stripe";
    case 0:
      return "no answer";
    default:
      return "status " + std::to_string(status);
  }
}

// Sends one sub-command for a single disk. The disk is named by its id and by its handle and
// route, as ReadConfig found them, so it should come from a recent configuration.
MgmtReply MgmtClient::PhysicalDeviceCommand(uint32_t sub_code, const MgmtDisk& disk) {
  KX_MGMT_PD_COMMAND command{};
  command.SubCode = sub_code;
  command.Count = 1;
  command.Device.DeviceID = disk.id;
  command.Device.DeviceHandle = {disk.handle, disk.route};
  // The parameters are the packet's bytes from 32 on.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&command);
  // The structure starts with room for the packet header, which Command builds itself; passing
  // those 32 bytes too would put a second header in front of the parameters.
  return Command(KX_CMD_MANAGE_PHYSICAL_DEVICE,
                 std::vector<uint8_t>(bytes + 32, bytes + sizeof(command)));
}

}  // namespace host
