-- velmor.lua - a Wireshark dissector for the captures that ldvtool writes
-- (ldvtool trace LOG --pcapng OUT, ldvtool monitor|console DEVICE --pcapng
-- OUT): link type LINKTYPE_USER0 (147), each packet a header of four bytes
-- (version, record kind, direction, reserved) and then either a message
-- (command, length L, L bytes) or one unit of a serial link protocol:
--   SLTA/2: request 01, go-ahead FE, frame N ~N command payload checksum
--   LPS:    frame 01 seq N ~N command payload checksum, ACK 06, NAK 15
-- N counts the command and the payload; the checksum makes the bytes from
-- the command to the checksum add up to 0 (modulo 256).
--
-- Copyright (C) the Velmor developers.
-- SPDX-License-Identifier: GPL-2.0-or-later
--
-- This program is free software; you can redistribute it and/or modify it
-- under the terms of the GNU General Public License as published by the
-- Free Software Foundation; either version 2 of the License, or (at your
-- option) any later version. It is distributed WITHOUT ANY WARRANTY; see
-- the GNU General Public License for more details.
--
-- This file alone is under the GPL, as Wireshark requires of Lua code that
-- uses its interface; the rest of Velmor keeps its own licence.
--
-- Install: copy it into Wireshark's Lua plugin folder (Help > About >
-- Folders; the Debian package ldvtool installs it into the global one), or
-- load it for one run: tshark -X lua_script:velmor.lua -r capture.pcapng

local velmor = Proto("velmor", "Velmor LON interface capture")

local kinds = { [1] = "message", [2] = "SLTA/2 serial bytes", [3] = "LPS serial bytes" }
local directions = { [0] = "host to interface", [1] = "interface to host" }

local f = {
  version = ProtoField.uint8("velmor.version", "Version"),
  kind = ProtoField.uint8("velmor.kind", "Record kind", base.DEC, kinds),
  direction = ProtoField.uint8("velmor.direction", "Direction", base.DEC, directions),
  reserved = ProtoField.uint8("velmor.reserved", "Reserved", base.HEX),
  unit = ProtoField.string("velmor.unit", "Unit"),
  seq = ProtoField.uint8("velmor.seq", "Sequence number"),
  n = ProtoField.uint8("velmor.n", "N (command and payload bytes)"),
  n_complement = ProtoField.uint8("velmor.n_complement", "~N", base.HEX),
  checksum = ProtoField.uint8("velmor.checksum", "Checksum", base.HEX),
  checksum_good = ProtoField.bool("velmor.checksum_good", "Checksum good"),
  cmd = ProtoField.uint8("velmor.cmd", "Command", base.HEX),
  length = ProtoField.uint8("velmor.length", "Length"),
  data = ProtoField.bytes("velmor.data", "Data"),
  stray = ProtoField.bytes("velmor.stray", "Stray bytes"),
}
velmor.fields = { f.version, f.kind, f.direction, f.reserved, f.unit, f.seq, f.n, f.n_complement, f.checksum,
                  f.checksum_good, f.cmd, f.length, f.data, f.stray }

local e = {
  checksum = ProtoExpert.new("velmor.checksum_wrong", "Checksum wrong", expert.group.CHECKSUM, expert.severity.ERROR),
  header = ProtoExpert.new("velmor.header_wrong", "Frame header wrong: ~N is not the complement of N",
                           expert.group.MALFORMED, expert.severity.ERROR),
  cut = ProtoExpert.new("velmor.cut_off", "Frame cut off", expert.group.MALFORMED, expert.severity.ERROR),
  stray = ProtoExpert.new("velmor.stray_bytes", "Stray bytes", expert.group.PROTOCOL, expert.severity.WARN),
  nak = ProtoExpert.new("velmor.nak", "NAK: the frame is to be sent again", expert.group.SEQUENCE,
                        expert.severity.NOTE),
  length = ProtoExpert.new("velmor.length_wrong", "Length byte does not match the bytes that follow",
                           expert.group.MALFORMED, expert.severity.ERROR),
}
velmor.experts = { e.checksum, e.header, e.cut, e.stray, e.nak, e.length }

local queues = { [0x2] = "tx queue", [0x3] = "priority tx queue", [0x4] = "non-tx queue",
                 [0x5] = "priority non-tx queue", [0x6] = "response", [0x8] = "incoming",
                 [0x9] = "incoming priority" }

-- A command byte in words, e.g. "0x12 message, tx queue".
local function command_name(c)
  local text = string.format("0x%02X", c)
  local high, low = bit.band(c, 0xF0), bit.band(c, 0x0F)
  if high == 0x10 or high == 0x20 then
    text = text .. (high == 0x10 and " message" or " net-mgmt")
    if queues[low] then text = text .. ", " .. queues[low] end
  elseif c == 0x50 then
    text = text .. " reset"
  end
  return text
end

-- The command and payload of a message or frame under `tree`.
local function add_command(tree, buf, at, count)
  local c = buf(at, 1):uint()
  tree:add(f.cmd, buf(at, 1)):append_text(" (" .. command_name(c) .. ")")
  tree:add(f.length, count - 1):set_generated()
  if count > 1 then tree:add(f.data, buf(at + 1, count - 1)) end
  return string.format("cmd %s, L=%d", command_name(c), count - 1)
end

local function dissect_message(buf, tree)
  local sub = tree:add(velmor, buf(), "Message")
  if buf:len() < 2 then
    sub:add_proto_expert_info(e.length)
    return "message too short"
  end
  local c, l = buf(0, 1):uint(), buf(1, 1):uint()
  sub:add(f.cmd, buf(0, 1)):append_text(" (" .. command_name(c) .. ")")
  local li = sub:add(f.length, buf(1, 1))
  if buf:len() > 2 then sub:add(f.data, buf(2)) end
  if l ~= buf:len() - 2 then li:add_proto_expert_info(e.length) end
  return string.format("message cmd %s, L=%d", command_name(c), l)
end

-- A frame's header N ~N at `at`, its command, payload and checksum.
local function dissect_frame(buf, sub, at)
  local n = buf(at, 1):uint()
  sub:add(f.n, buf(at, 1))
  local nc = sub:add(f.n_complement, buf(at + 1, 1))
  if bit.bxor(buf(at + 1, 1):uint(), 0xFF) ~= n then
    nc:add_proto_expert_info(e.header)
    return "frame header wrong"
  end
  if buf:len() < at + 2 + n + 1 then
    sub:add_proto_expert_info(e.cut)
    return string.format("frame cut off after %d bytes", buf:len())
  end
  local text = "frame"
  if n > 0 then text = "frame " .. add_command(sub, buf, at + 2, n) end
  local sum = 0
  for i = at + 2, at + 2 + n do sum = sum + buf(i, 1):uint() end
  local good = bit.band(sum, 0xFF) == 0
  local ci = sub:add(f.checksum, buf(at + 2 + n, 1))
  sub:add(f.checksum_good, good):set_generated()
  if good then
    text = text .. ", checksum good"
  else
    ci:add_proto_expert_info(e.checksum)
    text = text .. ", CHECKSUM WRONG"
  end
  return text
end

local function dissect_slta(buf, tree)
  local sub = tree:add(velmor, buf(), "SLTA/2")
  local b0 = buf(0, 1):uint()
  if buf:len() == 1 and b0 == 0x01 then
    sub:add(f.unit, buf(0, 1), "request")
    return "request"
  elseif buf:len() == 1 and b0 == 0xFE then
    sub:add(f.unit, buf(0, 1), "go-ahead")
    return "go-ahead"
  elseif buf:len() >= 2 then
    sub:add(f.unit, buf(), "frame")
    return dissect_frame(buf, sub, 0)
  end
  sub:add(f.stray, buf()):add_proto_expert_info(e.stray)
  return "stray byte"
end

local function dissect_lps(buf, tree)
  local sub = tree:add(velmor, buf(), "LPS")
  local b0 = buf(0, 1):uint()
  if buf:len() == 1 and b0 == 0x06 then
    sub:add(f.unit, buf(0, 1), "ACK")
    return "ACK"
  elseif buf:len() == 1 and b0 == 0x15 then
    sub:add(f.unit, buf(0, 1), "NAK"):add_proto_expert_info(e.nak)
    return "NAK"
  elseif b0 == 0x01 and buf:len() >= 4 then
    sub:add(f.unit, buf(), "frame")
    sub:add(f.seq, buf(1, 1))
    return string.format("seq %d ", buf(1, 1):uint()) .. dissect_frame(buf, sub, 2)
  end
  sub:add(f.stray, buf()):add_proto_expert_info(e.stray)
  return buf:len() == 1 and "stray byte" or "stray bytes"
end

function velmor.dissector(buf, pinfo, tree)
  if buf:len() < 4 then return 0 end
  pinfo.cols.protocol = "Velmor"
  local top = tree:add(velmor, buf(0, 4), "Velmor capture header")
  top:add(f.version, buf(0, 1))
  top:add(f.kind, buf(1, 1))
  top:add(f.direction, buf(2, 1))
  top:add(f.reserved, buf(3, 1))
  local kind, dir = buf(1, 1):uint(), buf(2, 1):uint()
  local from = dir == 0 and "host > interface" or "interface > host"
  pinfo.cols.src = dir == 0 and "host" or "interface"
  pinfo.cols.dst = dir == 0 and "interface" or "host"
  if buf:len() == 4 then
    pinfo.cols.info = from .. ": (no bytes)"
    return 4
  end
  local rest = buf(4):tvb()
  local text
  if kind == 1 then
    pinfo.cols.protocol = "LDV"
    text = dissect_message(rest, tree)
  elseif kind == 2 then
    pinfo.cols.protocol = "SLTA/2"
    text = dissect_slta(rest, tree)
  elseif kind == 3 then
    pinfo.cols.protocol = "LPS"
    text = dissect_lps(rest, tree)
  else
    text = string.format("record kind %d unknown", kind)
    tree:add(f.data, rest())
  end
  pinfo.cols.info = from .. ": " .. text
  return buf:len()
end

DissectorTable.get("wtap_encap"):add((wtap_encaps or wtap).USER0, velmor)
