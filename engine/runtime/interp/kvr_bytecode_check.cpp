// The load-time check of a routine object: header, labels, line records, operands.
#include "engine/runtime/interp/kvr_bytecode_check.h"

#include <optional>
#include <vector>

#include "engine/core/kvr_opcodes.h"
#include "engine/storage/routines/kvr_routine_object.h"
#include "engine/core/rt_reftext.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

using F = OperandForm;

// The first fault found ends the walk; the caller decides whether it is an error.
struct FaultFound {
  BytecodeFault fault;
};
// Throwing lets a check at whatever depth end the whole walk at once. kvr_bytecode_fault holds the
// catch, so the checks must run inside its try block.
[[noreturn]] void fault(BytecodeFault f) { throw FaultFound{f}; }

// Marks of a code offset: a jump may land on an instruction, a label may name a line.
constexpr uint8_t kInstruction = 1;
// The marks are separate bits. An offset with neither lies within an instruction, a length field,
// a text trailer or the end record, and is no target for a jump inside a line or for a label.
constexpr uint8_t kLineRecord = 2;

// A half-open range into the object's bytes, which it does not own; the object must outlive the
// check.
struct Section {
  const uint8_t* begin;
  const uint8_t* end;
  std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

struct ObjectCheck {
  Section pool;
  Section code;
  std::vector<uint8_t> marks;       // one per code byte, and one for the end
  std::vector<std::size_t> jumps;   // code offsets the current line jumps to
};

// A whole string Value whose length suits an M name or label.
bool is_name(const uint8_t* value) {
  // Reads the Value in place, so the caller must already have shown that it ends within its
  // section.
  const Value* v = rt_var_at(value);
  return rt_var_is_string(v) && rt_var_string_length(v) >= 1 && rt_var_string_length(v) <= kMaxNameLength;
}

// A constant Value that starts at the offset and ends inside the pool.
const uint8_t* pool_constant(const Section& pool, std::size_t offset) {
  if (offset >= pool.size()) return nullptr;
  const uint8_t* at = pool.begin + offset;
  return kvr_bytecode_constant_size(at, pool.end) != 0 ? at : nullptr;
}

bool pool_name(const Section& pool, std::size_t offset) {
  const uint8_t* at = pool_constant(pool, offset);
  return at != nullptr && is_name(at);
}

bool pool_string(const Section& pool, std::size_t offset) {
  // Unlike pool_name this sets no bounds on the length, so an empty string passes.
  const uint8_t* at = pool_constant(pool, offset);
  return at != nullptr && rt_var_is_string(rt_var_at(at));
}

void check_pool_operand(const ObjectCheck& c, std::size_t offset, bool name) {
  if (name ? !pool_name(c.pool, offset) : pool_constant(c.pool, offset) == nullptr) fault(bf_pool);
}

void check_count(uint8_t count, const OperandLayout& layout) {
  // The limit itself is allowed.
  if (count > layout.limit) fault(bf_count);
}

// The operands of a sized instruction; jump targets are kept for the end of the line.
void check_operands(ObjectCheck& c, const uint8_t* at, std::size_t size) {
  // No bounds are tested from here on: `size` must be the nonzero result of
  // kvr_bytecode_instruction_size for `at`, which has shown that the operands are there.
  const OperandLayout& layout = kOpcodeLayouts[*at];
  if (!layout.in_line_code) fault(bf_code);
  const uint8_t* operand = at + 1;
  const std::size_t operand_offset = static_cast<std::size_t>(operand - c.code.begin);
  // Two bases for distances: a skip counts from its own operand, a jump from the next instruction.
  // For a three-byte instruction at offset 20 with distance 10, skip16 leads to 31 and jump16 to
  // 33.
  const std::size_t next = static_cast<std::size_t>(at - c.code.begin) + size;
  switch (layout.form) {
    case F::count8: check_count(*operand, layout); break;
    case F::opcode8: {
      const OperandLayout& run = kOpcodeLayouts[*operand];
      // The operand is itself an opcode to run, so it must be one that takes no operands and may
      // stand in a line.
      if (run.form != F::none || !run.in_line_code) fault(bf_code);
      break;
    }
    case F::skip16:
      // The compiler's unpatched postconditional holds 0: its own two zero bytes run as no-ops.
      if (const uint16_t skip = kvr_load_u16(operand); skip != 0) c.jumps.push_back(operand_offset + skip);
      break;
    case F::jump8: c.jumps.push_back(next + *operand); break;
    case F::jump16: c.jumps.push_back(next + kvr_load_u16(operand)); break;
    case F::for_begin:
      check_count(*operand, layout);
      // The distance follows the count byte, hence the `+ 1`.
      c.jumps.push_back(next + kvr_load_u16(operand + 1));
      break;
    case F::pool8: case F::name_pool8: check_pool_operand(c, *operand, layout.form == F::name_pool8); break;
    case F::pool16: case F::name_pool16:
      check_pool_operand(c, kvr_load_u16(operand), layout.form == F::name_pool16);
      break;
    case F::inline_name:
      if (!is_name(operand)) fault(bf_code);
      break;
    case F::call_site_inline_name:
      // The operands are the built-in's code, a site slot that must still be 0, and the local's
      // name.
      if (!kvr_opcode_calls_into_local(operand[0]) || kvr_load_u16(operand + 1) != 0 ||
          !is_name(operand + 1 + kSiteSlotSize))
        fault(bf_code);
      break;
    case F::call_operands: case F::call_operands_site_inline_name: {
      // Each read judged as one standing alone; the store's site as op_set_local_call's.
      const uint8_t* read = operand + 1;
      for (int i = 0; i < kvr_opcode_call_arguments(operand[0]); ++i) {
        // Sizing cannot return 0 here, as the enclosing instruction was sized by walking the same
        // operands. That walk also limited the nesting, and so the depth of this recursion.
        const std::size_t read_size = kvr_bytecode_instruction_size(read, at + size);
        check_operands(c, read, read_size);
        read += read_size;
      }
      if (layout.form == F::call_operands_site_inline_name && (kvr_load_u16(read) != 0 || !is_name(read + kSiteSlotSize)))
        fault(bf_code);
      break;
    }
    case F::site_name_pool8: case F::site_name_pool16: case F::site_inline_name: case F::site_int32_inline_name:
      // Only the interpreter's copy of the code fills a site slot.
      if (kvr_load_u16(operand) != 0) fault(bf_code);
      // The name comes after the slot, or after the slot and a four-byte integer; in the remaining
      // two forms it is a pool offset of one or two bytes.
      if (layout.form == F::site_int32_inline_name) {
        if (!is_name(operand + kSiteSlotSize + 4)) fault(bf_code);
      } else if (layout.form == F::site_inline_name) {
        if (!is_name(operand + kSiteSlotSize)) fault(bf_code);
      } else {
        const std::size_t pool = layout.form == F::site_name_pool8 ? operand[kSiteSlotSize]
                                                                   : kvr_load_u16(operand + kSiteSlotSize);
        check_pool_operand(c, pool, true);
      }
      break;
    case F::order_site: {
      check_count(operand[0], layout);
      if ((operand[1] & ~kOrderFlags) != 0) fault(bf_code);
      const uint8_t* array = operand + 2;
      // A string Value is two bytes of header and then its text, so an array name of 5 bytes puts
      // the site slot 7 bytes after the name's start.
      const uint8_t* site = array + 2 + rt_var_string_length(rt_var_at(array));
      if (!is_name(array) || kvr_load_u16(site) != 0 || !is_name(site + kSiteSlotSize)) fault(bf_code);
      break;
    }
    case F::prefix:
      // An extended code has its count one byte further on, and its limit comes from the table of
      // extended codes.
      if (const OperandLayout& ext = kOpcodeExtLayouts[*operand]; ext.form == F::count8) check_count(operand[1], ext);
      break;
    default: break;  // nothing beyond its size to judge
  }
}

// A line leaves its code at op_end_of_line; a line stored in error raises SYNTAX instead.
bool ends_line(const uint8_t* last) {
  // Null when the record held no instruction at all, which is a bf_line_end fault.
  if (last == nullptr) return false;
  if (*last == kvr_op_byte(Opcode::op_end_of_line)) return true;
  return *last == kvr_op_byte(Opcode::op_prefix) && last[1] == static_cast<uint8_t>(OpcodeExt::op_syntax_error);
}

void check_line(ObjectCheck& c, std::size_t start, std::size_t length) {
  const uint8_t* record = c.code.begin + start;
  const uint8_t* end = record + length;
  const uint8_t* code_end = end;
  // The optional trailer starts with a 16-bit pool offset and has its opcode as the last byte, so
  // it is recognised from the end. Moving code_end in front of it keeps the walk below from
  // reading it as instructions.
  if (length >= kLineRecordMin + kLineTextTrailer && end[-1] == kvr_op_byte(Opcode::op_line_text)) {
    code_end = end - kLineTextTrailer;
    if (!pool_string(c.pool, kvr_load_u16(code_end))) fault(bf_pool);
  }
  c.jumps.clear();
  const uint8_t* last = nullptr;
  // Starts behind the record's two-byte length. Sizing against code_end makes an instruction that
  // would run into the trailer a fault.
  for (const uint8_t* at = record + 2; at < code_end;) {
    const std::size_t size = kvr_bytecode_instruction_size(at, code_end);
    if (size == 0) fault(bf_code);
    // Recorded as the walk goes, for the jump test after the loop.
    c.marks[static_cast<std::size_t>(at - c.code.begin)] |= kInstruction;
    check_operands(c, at, size);
    last = at;
    at += size;
  }
  if (!ends_line(last)) fault(bf_line_end);
  // Jumps go forward only; landing at the record's end ends the line's code.
  const std::size_t end_offset = start + length;
  // Judged last because a forward target is not marked until the walk has passed it. For a line at
  // 40 with length 30, target 70 ends the line, 71 is a fault, and 55 needs an instruction that
  // starts there. The first byte of a text trailer is unmarked and so refused.
  for (const std::size_t target : c.jumps)
    if (target > end_offset || (target != end_offset && (c.marks[target] & kInstruction) == 0)) fault(bf_jump);
}

void check_code(ObjectCheck& c) {
  const std::size_t size = c.code.size();
  for (std::size_t at = 0;;) {
    // `at` never exceeds `size`, so the subtraction cannot wrap. Code that runs out before an end
    // record, an empty section included, is caught here.
    if (size - at < kLineRecordMin) fault(bf_record);
    const uint8_t* record = c.code.begin + at;
    const std::size_t length = kvr_load_u16(record);
    if (length < kLineRecordMin || length > size - at) fault(bf_record);
    // A line of the minimum length can look alike up to its third byte, which tells the two apart.
    // The end record must close the section exactly.
    if (length == kLineRecordMin && record[2] == kEndRecord[2]) {
      if (at + length != size) fault(bf_record);
      return;
    }
    // The end record returns before this point and gets no mark, so a label cannot name it.
    c.marks[at] |= kLineRecord;
    check_line(c, at, length);
    at += length;
  }
}

// Needs the line marks, so it runs after check_code.
void check_labels(const uint8_t* object, const RoutineHeader& h, const ObjectCheck& c) {
  for (int i = 0; i < kvr_routine_label_count(h); ++i) {
    const LabelEntry label = kvr_routine_label(object, h, i);
    if (!pool_name(c.pool, label.name)) fault(bf_label);
    // The size test comes first, as it keeps the index within `marks`.
    if (label.line >= c.code.size() || (c.marks[label.line] & kLineRecord) == 0) fault(bf_label);
    // kNoFormals stands for a label without a formal list and is exempt from the limit.
    if (label.formals != kNoFormals && label.formals > opcode_layout::kMaxFormalCount) fault(bf_label);
  }
}

}  // namespace

std::size_t kvr_bytecode_constant_size(const uint8_t* at, const uint8_t* end) {
  const std::size_t room = static_cast<std::size_t>(end - at);
  // The kind and size are read from the start of the Value, so two bytes must exist before it is
  // looked at.
  if (room < 2) return 0;
  const Value* v = rt_var_at(at);
  if (!rt_var_is_string(v) && !rt_var_is_number(v)) return 0;
  const std::size_t size = rt_var_size(v);
  // A string of 5 bytes takes 7: with 7 bytes of room the result is 7, with 6 it is 0.
  return size <= room ? size : 0;
}

namespace {

// The size of the instruction at `at`, within `levels` levels of op_call_operands.
std::size_t instruction_size(const uint8_t* at, const uint8_t* end, int levels) {
  if (at >= end) return 0;
  const std::size_t room = static_cast<std::size_t>(end - at);
  const OperandForm form = kOpcodeLayouts[*at].form;
  // Sizes include the opcode byte. The fixed ones are compared with the room at the end; the
  // variable ones test it before each read.
  std::size_t size = 0;
  switch (form) {
    case F::unassigned: return 0;
    case F::none: case F::line_text: size = 1; break;
    case F::u8: case F::count8: case F::opcode8: case F::jump8: case F::pool8: case F::name_pool8: size = 2; break;
    case F::skip16: case F::jump16: case F::pool16: case F::name_pool16: size = 3; break;
    case F::site_name_pool8: size = 2 + kSiteSlotSize; break;
    case F::site_name_pool16: size = 3 + kSiteSlotSize; break;
    case F::for_begin: size = 4; break;
    case F::int32: size = 5; break;
    case F::u32_pair: size = 9; break;
    case F::inline_name: case F::inline_value: case F::site_inline_name: case F::site_int32_inline_name:
    case F::call_site_inline_name: {
      std::size_t operand = 1;
      if (form == F::site_int32_inline_name) operand = 1 + kSiteSlotSize + 4;
      else if (form == F::site_inline_name) operand = 1 + kSiteSlotSize;
      else if (form == F::call_site_inline_name) operand = 2 + kSiteSlotSize;
      if (room < operand) return 0;
      const std::size_t value = kvr_bytecode_constant_size(at + operand, end);
      // An inline_value may be a number, the other forms hold a name and need a string. The name's
      // length is left to check_operands.
      if (value == 0 || (form != F::inline_value && !rt_var_is_string(rt_var_at(at + operand)))) return 0;
      size = operand + value;
      break;
    }
    case F::order_site: {
      // Two bytes, the array's name, a site slot, the local's name.
      const uint8_t* array = at + 3;
      if (room < 3) return 0;
      const std::size_t first = kvr_bytecode_constant_size(array, end);
      if (first == 0 || !rt_var_is_string(rt_var_at(array)) || room < 3 + first + kSiteSlotSize) return 0;
      const uint8_t* local = array + first + kSiteSlotSize;
      const std::size_t second = kvr_bytecode_constant_size(local, end);
      if (second == 0 || !rt_var_is_string(rt_var_at(local))) return 0;
      size = 3 + first + kSiteSlotSize + second;
      break;
    }
    case F::call_operands: case F::call_operands_site_inline_name: {
      // The built-in's code, its operands (reads, or calls a level further in), and for
      // the store a site slot and the name.
      if (levels == 0 || room < 2 || !kvr_opcode_calls_into_local(at[1])) return 0;
      // Covers the opcode and the built-in's code; each operand is added in turn.
      size = 2;
      for (int i = 0; i < kvr_opcode_call_arguments(at[1]); ++i) {
        // The room is tested before the operand's opcode is read.
        if (size >= room ||
            (!kvr_opcode_operand_read(at[size]) && at[size] != kvr_op_byte(Opcode::op_call_operands)))
          return 0;
        // Each nested call uses up a level. With one level left, plain reads still pass while a
        // call among the operands gets 0 and makes the whole instruction 0.
        const std::size_t read = instruction_size(at + size, end, levels - 1);
        if (read == 0) return 0;
        size += read;
      }
      if (form == F::call_operands_site_inline_name) {
        if (room < size + kSiteSlotSize) return 0;
        const uint8_t* name = at + size + kSiteSlotSize;
        const std::size_t value = kvr_bytecode_constant_size(name, end);
        if (value == 0 || !rt_var_is_string(rt_var_at(name))) return 0;
        size += kSiteSlotSize + value;
      }
      break;
    }
    case F::prefix:
      if (room < 2) return 0;
      switch (kOpcodeExtLayouts[at[1]].form) {
        case F::none: size = 2; break;
        case F::count8: size = 3; break;
        // Extended codes of other forms have no size here and count as unassigned.
        default: return 0;
      }
      break;
  }
  // A jump16 with two bytes of room left is refused here: its size 3 exceeds the room.
  return size <= room ? size : 0;
}

}  // namespace

std::size_t kvr_bytecode_instruction_size(const uint8_t* at, const uint8_t* end) {
  return instruction_size(at, end, kMaxOperandCallDepth);
}

std::optional<BytecodeFault> kvr_bytecode_fault(const uint8_t* object, std::size_t length) {
  try {
    // The format is confirmed before the header's fields are read.
    if (length > kMaxStringLength || kvr_routine_format(object, length) != rf_current) fault(bf_header);
    const RoutineHeader h = kvr_routine_header(object);
    // The parts must fill the object exactly, so neither missing nor surplus bytes pass, and the
    // label table must consist of whole entries.
    if (kRoutineHeaderSize + h.pool_size + h.label_bytes + h.code_size != length ||
        h.label_bytes % kLabelEntrySize != 0)
      fault(bf_header);
    const uint8_t* pool = kvr_routine_pool(object);
    const uint8_t* code = kvr_routine_code(object, h);
    // Marks start at 0. The extra one gives the offset just past the code a place of its own.
    ObjectCheck c{{pool, pool + h.pool_size}, {code, code + h.code_size}, std::vector<uint8_t>(h.code_size + 1u), {}};
    check_code(c);
    check_labels(object, h, c);
  } catch (const FaultFound& found) {
    return found.fault;
  }
  return std::nullopt;
}

}  // namespace kovra
