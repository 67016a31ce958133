#!/usr/bin/env python3
"""The messaging-bot sidecar: one process per bound expert, speaking JSON lines.

Commands arrive on standard input ("start", "reply", "confirmed", "stop"); events leave on standard output, each
stamped with the contract version and the generation the "start" command gave. Diagnostics go to
standard error and never carry the bot secret.

No Feishu, DingTalk or WeCom endpoint is reachable from here, so a bot answers "connection.error" and
waits for "stop". With NUVRA_CHANNEL_LOOPBACK set to a directory, a bot is the folder
<dir>/<channel>/<externalBotId>/ instead:
  secret.sha256         optional: hex SHA-256 the start secret must match
  inbox/*.json          messages {messageId, senderId, text, media: [file names in inbox/]}, taken once
                        in name order: renamed to *.offered as they are handed to the core, and to
                        *.taken once the core answers them (its reply shows that it stored the
                        message) or says a reply of that id is delivered ("confirmed"). A bot started
                        again offers its *.offered messages before it reads any command, so a message
                        the core may never have stored is offered again (the core knows one it has),
                        and an answer always finds its message offered. A message that cannot be
                        read, is not JSON or has no usable messageId is set aside as *.taken and
                        reported as "message.skipped". Only regular files of the inbox itself are
                        taken, messages and media alike: a link, a file with another name besides
                        (a hard link), a pipe or a device is set aside unread (a link is never
                        followed, a pipe never waited on). A message file over 1 MiB (the longest
                        event line the core takes), or one whose event would be longer, is set aside
                        after reading at most that much, and answered in the outbox when its messageId
                        comes before the cut.
  outbox/<id>.json      replies {deliveryId, text, attachments: [{name, kind, sha256, size}]}, with the
                        files copied to outbox/<id>/. Every file is written under a new temporary name
                        (whatever had that name, a leftover or a link, loses it and is not written
                        through) and renamed into place; outbox/<id> must be a folder, not a link.
  delivered/            the replies the bot delivered, one file per expert and id (<hex SHA-256 of the
                        expert id>-<id>.json): a second name of the reply's file, made before that file is
                        renamed into the outbox. A reply sent again whose record is there is confirmed
                        without being written again (when the bot ended between recording it and
                        renaming it, that same file is renamed now). A record is kept only until the
                        core says it stored the bot's confirmation ("confirmed"): no resend comes after.
  owner                 the bot's current sidecar: each one writes a token of its own there as it connects.
                        A sidecar that finds another's token there (an older one, stopped for a while and
                        continued after a newer one took the bot) takes no message and writes no reply:
                        it says it lost the bot and fails what it is sent.
  fault                 optional test fault, read at start and before each message and reply (else
                        NUVRA_CHANNEL_FAULT): exit, media-outside-inbox, fail-delivery, no-result,
                        wrong-generation, stray-line, long-line (a line over the core's limit before
                        each message), exit-after-record (a reply recorded as delivered, and the bot
                        ending before it is renamed into the outbox)
"""

import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import threading
import time

CONTRACT_VERSION = "1.0"
POLL_SECONDS = 0.2
# The longest event line the core reads (channel_connector::kMaxLineBytes), newline not counted; no
# message file is read beyond it.
MAX_LINE_BYTES = 1024 * 1024
TOO_LARGE = "消息超过1MB，未接收"
TOO_LARGE_ANSWER = "消息超过1MB，未能接收。请精简内容，或把资料作为附件发送。"
# What the bot takes from its folder is opened without following a link or waiting on a pipe.
TAKE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# What the bot writes is a new file: never an existing one, never through a link.
CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
# An inbox message handed to the core and not answered yet, and one set aside for good.
OFFERED = ".offered"
TAKEN = ".taken"
SAFE_NAME = re.compile(r"^[A-Za-z0-9._-]{1,100}$")
CHANNEL_NAMES = {"feishu": "飞书", "dingtalk": "钉钉", "wecom": "企业微信"}
FOLDER_FAULTS = {errno.ENOENT: "目录不存在", errno.ENOTDIR: "路径不是文件夹", errno.EACCES: "没有访问权限",
                 errno.EPERM: "没有访问权限", errno.ENOSPC: "磁盘空间不足", errno.EROFS: "文件系统只读",
                 errno.EEXIST: "同名文件已存在"}

_out_lock = threading.Lock()
_stopping = threading.Event()


def log(text):
    sys.stderr.write("[channel-sidecar] " + text + "\n")
    sys.stderr.flush()


def emit_raw(line):
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def safe_name(text):
    return isinstance(text, str) and SAFE_NAME.match(text) is not None and text not in (".", "..")


# A file name as the bot menu may show it: printable, at most 60 characters.
def shown_name(name):
    printable = "".join(c if c.isprintable() else "?" for c in name)
    return printable if len(printable) <= 60 else printable[:57] + "..."


def folder_fault(error):
    return FOLDER_FAULTS.get(error.errno) or error.strerror or str(error)


class NotTakeable(Exception):
    """A file the bot does not take: a link, or anything but a regular file. `what` says which."""

    def __init__(self, what):
        super().__init__(what)
        self.what = what


# Opens `name` (in the folder `dir_fd`, else as a path) for reading if it is a regular file, without
# following a link in its last component or waiting for a pipe's writer. Raises NotTakeable for anything
# else and OSError when it cannot be opened.
def open_regular(name, dir_fd=None):
    try:
        fd = os.open(name, TAKE_FLAGS, dir_fd=dir_fd)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise NotTakeable("是符号链接") from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise NotTakeable("不是普通文件")
    except BaseException:
        os.close(fd)
        raise
    return fd


# As open_regular, for a message or a medium the bot takes from its inbox: a file with another name
# besides (a hard link) may be a file from outside the inbox, and is not taken either.
def open_taken(name, dir_fd):
    fd = open_regular(name, dir_fd)
    if os.fstat(fd).st_nlink > 1:
        os.close(fd)
        raise NotTakeable("是硬链接")
    return fd


# The folder `name` of the folder `dir_fd`, opened without following a link; made first when missing.
def open_folder(name, dir_fd):
    try:
        os.mkdir(name, dir_fd=dir_fd)
    except FileExistsError:
        pass
    return os.open(name, DIRECTORY_FLAGS, dir_fd=dir_fd)


def temporary_name(name):
    return f".{name}.part"


# Writes `data` (bytes, or a file to copy) as a new file of the folder `dir_fd`, under the temporary name
# of `name`, which it returns for the caller to rename into place. Whatever had that name before (a
# leftover, a link) loses it and is not written through.
def write_new(dir_fd, name, data):
    temporary = temporary_name(name)
    try:
        fd = os.open(temporary, CREATE_FLAGS, 0o666, dir_fd=dir_fd)
    except FileExistsError:
        os.unlink(temporary, dir_fd=dir_fd)
        fd = os.open(temporary, CREATE_FLAGS, 0o666, dir_fd=dir_fd)
    with os.fdopen(fd, "wb") as handle:
        if isinstance(data, bytes):
            handle.write(data)
        else:
            shutil.copyfileobj(data, handle)
    return temporary


# At most limit + 1 bytes of the file: more than `limit` means it is larger than that.
def read_at_most(fd, limit):
    chunks, left = [], limit + 1
    while left > 0:
        chunk = os.read(fd, min(left, 1 << 16))
        if not chunk:
            break
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


# The messageId of a message object cut short at `head`, when it is a member before the cut.
def leading_message_id(head):
    text = head.decode("utf-8", errors="replace")
    decoder = json.JSONDecoder()
    space = re.compile(r"[ \t\r\n]*")
    try:
        index = space.match(text).end()
        if text[index:index + 1] != "{":
            return None
        index += 1
        while True:
            key, index = decoder.raw_decode(text, space.match(text, index).end())
            index = space.match(text, index).end()
            if not isinstance(key, str) or text[index:index + 1] != ":":
                return None
            value, index = decoder.raw_decode(text, space.match(text, index + 1).end())
            if key == "messageId":
                return value if safe_name(value) else None
            index = space.match(text, index).end()
            if text[index:index + 1] != ",":
                return None
            index += 1
    except ValueError:
        return None


# A JSON text of any Python string: a lone surrogate (a JSON escape of half a pair) cannot be written as
# UTF-8 and becomes U+FFFD.
def json_text(value):
    return re.sub("[\ud800-\udfff]", "\ufffd", json.dumps(value, ensure_ascii=False))


class Bot:
    def __init__(self, start):
        self.generation = start["generation"]
        self.expert_id = start["expertId"]
        self.channel = start["channel"]
        self.bot_id = start["externalBotId"]
        self.secret = start["secret"]
        self.inbox_dir = start["inboxDir"]
        # The data root, which the inbox lies below: its folders are reached from there with no link followed.
        self.data_root = start.get("dataRoot")
        # What this sidecar wrote into the bot's owner file as it connected.
        self.token = None
        self.folder = None
        # Set once the bot has said it cannot read or write its channel: it takes no more messages and
        # waits for the restart that the core gives a bot in that state.
        self.lost = threading.Event()
        # The inbox names of the messages handed to the core in this run and not answered yet, with
        # their messageId.
        self.offered = {}
        self.offered_lock = threading.Lock()

    def event_line(self, event_type, payload, generation=None):
        return json_text({
            "contractVersion": CONTRACT_VERSION,
            "generation": self.generation if generation is None else generation,
            "eventType": event_type,
            "payload": payload,
        })

    def emit(self, event_type, payload, generation=None):
        emit_raw(self.event_line(event_type, payload, generation))

    def fault(self):
        if self.folder is not None:
            written = self.read_text("fault")
            if written is not None:
                return written.strip()
        return os.environ.get("NUVRA_CHANNEL_FAULT", "").strip()

    def check_fault_exit(self):
        if self.fault() == "exit":
            log("fault: exit")
            sys.stdout.flush()
            os._exit(3)

    # ---- connection

    def connect(self):
        loopback = os.environ.get("NUVRA_CHANNEL_LOOPBACK", "")
        name = CHANNEL_NAMES.get(self.channel, "外部渠道")
        if not loopback:
            self.emit("connection.error", {"message": f"{name}机器人在此环境不可用：本机无法连接{name}开放平台。"})
            return False
        if self.channel not in CHANNEL_NAMES or not safe_name(self.bot_id):
            self.emit("connection.error", {"message": "机器人ID格式无效，无法连接。"})
            return False
        self.folder = os.path.join(loopback, self.channel, self.bot_id)
        self.check_fault_exit()
        if not os.path.isdir(self.folder):
            self.emit("connection.error", {"message": f"{name}机器人不存在或不可用。"})
            return False
        expected = self.read_text("secret.sha256")
        if expected is not None:
            actual = hashlib.sha256(self.secret.encode("utf-8")).hexdigest()
            if actual != expected.strip().lower():
                self.emit("connection.error", {"message": "机器人密钥校验失败，请检查后重新绑定。"})
                return False
        # Each folder of the bot is used only as itself, never through a link.
        for box, action in (("inbox", "读取收件箱"), ("outbox", "写入发件箱"), ("delivered", "写入发件箱")):
            try:
                os.makedirs(os.path.join(self.folder, box), exist_ok=True)
                os.close(os.open(os.path.join(self.folder, box), DIRECTORY_FLAGS))
            except OSError as error:
                self.channel_lost(action, error)
                return False
        try:
            self.claim()
        except OSError as error:
            self.channel_lost("连接", error)
            return False
        self.emit("connection.ready", {})
        return True

    # This sidecar takes the bot over from any earlier one: its own token replaces the owner file whole.
    def claim(self):
        token = f"{os.getpid()}-{secrets.token_hex(16)}"
        folder_fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            temporary = write_new(folder_fd, "owner", token.encode("ascii"))
            os.rename(temporary, "owner", src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        finally:
            os.close(folder_fd)
        self.token = token

    # Whether the bot is still this sidecar's: no newer sidecar wrote its token since. One that finds it is
    # not says so once, and takes nothing more.
    def owns(self):
        if self.token is not None and self.read_text("owner") == self.token:
            return True
        if not self.lost.is_set():
            self.lost.set()
            name = CHANNEL_NAMES.get(self.channel, "外部渠道")
            log("another sidecar took the bot")
            self.emit("connection.error", {"message": f"{name}机器人已由另一个连接接管，本连接不再收发消息。"})
        return False

    # A bot that cannot use its folder is not connected, whatever it said before.
    def channel_lost(self, action, error):
        if self.lost.is_set():
            return
        self.lost.set()
        name = CHANNEL_NAMES.get(self.channel, "外部渠道")
        log(f"channel folder unusable: {error}")
        self.emit("connection.error", {"message": f"{name}机器人无法{action}：{folder_fault(error)}。"})

    # A small control file of the bot's folder: None when it is missing, "" when it is there but cannot be
    # read or is not a regular file.
    def read_text(self, name):
        try:
            fd = open_regular(os.path.join(self.folder, name))
        except FileNotFoundError:
            return None
        except (OSError, NotTakeable):
            return ""
        try:
            return read_at_most(fd, 4096).decode("utf-8", errors="replace")
        except OSError:
            return ""
        finally:
            os.close(fd)

    # ---- inbound

    # One round over the inbox, opened afresh (never through a link): the names `wanted` picks, in name
    # order, each handed to `act` with the inbox's path and handle. False once the bot stops or cannot
    # read its inbox.
    def inbox_round(self, wanted, act):
        inbox = os.path.join(self.folder, "inbox")
        try:
            inbox_fd = os.open(inbox, DIRECTORY_FLAGS)
        except OSError as error:
            self.channel_lost("读取收件箱", error)
            return False
        try:
            for name in sorted(n for n in os.listdir(inbox_fd) if wanted(n)):
                if _stopping.is_set() or self.lost.is_set():
                    return False
                act(inbox, inbox_fd, name)
        except OSError as error:
            self.channel_lost("读取收件箱", error)
            return False
        finally:
            os.close(inbox_fd)
        return True

    # Offers again what an earlier run of the bot handed over without hearing back. It runs before the bot
    # reads its first command: the core may answer such a message at once (it has it stored), and that
    # answer then always finds it offered in this run, so the bot lets go of it whichever came first.
    def offer_again(self):
        self.inbox_round(lambda name: name.endswith(OFFERED) and not name.startswith("."),
                         lambda inbox, inbox_fd, name: self.hand_over(inbox, inbox_fd, name[:-len(OFFERED)], name))

    # Takes the inbox's new messages, a round every POLL_SECONDS.
    def poll_inbox(self):
        while not _stopping.is_set() and not self.lost.is_set():
            if not self.inbox_round(lambda name: name.endswith(".json"), self.take_message):
                return
            time.sleep(POLL_SECONDS)

    # A message the bot cannot take is set aside all the same, and the core is told which and why.
    def skip_message(self, name, reason):
        log(f"message {name} skipped: {reason}")
        self.emit("message.skipped", {"message": f"已跳过收件箱中的消息“{shown_name(name)}”：{reason}。"})

    # A message too large for its event line: named, and answered when its messageId is known.
    def skip_too_large(self, name, delivery_id):
        self.skip_message(name, TOO_LARGE)
        if delivery_id is None:
            return
        try:
            self.write_outbox(delivery_id, TOO_LARGE_ANSWER, [])
        except (LostBot, ChannelWriteError, OSError, ValueError) as error:
            log(f"answering {name}: {error}")

    # The inbox message `name` is renamed as offered (under a name no earlier message still holds) and
    # handed over.
    def take_message(self, inbox, inbox_fd, name):
        if not self.owns():
            return
        offered = name + OFFERED
        for number in range(1, 1000):
            try:
                os.stat(offered, dir_fd=inbox_fd, follow_symlinks=False)
            except FileNotFoundError:
                break
            offered = f"{name}.{number}{OFFERED}"
        try:
            os.rename(name, offered, src_dir_fd=inbox_fd, dst_dir_fd=inbox_fd)
        except OSError as error:
            self.skip_message(name, f"无法读取（{folder_fault(error)}）")
            return
        self.hand_over(inbox, inbox_fd, name, offered)

    # Sets an offered message aside for good (*.taken): answered, or one the bot cannot take.
    def set_aside(self, inbox_fd, offered):
        with self.offered_lock:
            self.offered.pop(offered, None)
        try:
            os.rename(offered, offered[:-len(OFFERED)] + TAKEN, src_dir_fd=inbox_fd, dst_dir_fd=inbox_fd)
        except OSError as error:
            log(f"setting {offered} aside: {error}")

    # The core answered the message `delivery_id`, so it has it stored: its inbox files are set aside.
    def let_go(self, delivery_id):
        with self.offered_lock:
            names = [name for name, kept in self.offered.items() if kept == delivery_id]
        if not names:
            return
        try:
            inbox_fd = os.open(os.path.join(self.folder, "inbox"), DIRECTORY_FLAGS)
        except OSError as error:
            log(f"letting {delivery_id} go: {error}")
            return
        try:
            for name in names:
                self.set_aside(inbox_fd, name)
        finally:
            os.close(inbox_fd)

    # The core stored these messages' replies as delivered: nothing more comes for them, and an offered
    # message of such an id (the platform sent it again) is set aside.
    def let_go_all(self, delivery_ids):
        if self.folder is None or not isinstance(delivery_ids, list):
            return
        for delivery_id in delivery_ids:
            if safe_name(delivery_id):
                self.let_go(delivery_id)

    # Reads the offered message `offered` (shown as `name`) and hands it to the core; one the bot cannot
    # take is named and set aside.
    def hand_over(self, inbox, inbox_fd, name, offered):
        try:
            fd = open_taken(offered, inbox_fd)
        except NotTakeable as refusal:
            self.skip_message(name, f"{refusal.what}，未读取")
            self.set_aside(inbox_fd, offered)
            return
        except OSError as error:
            self.skip_message(name, f"无法读取（{folder_fault(error)}）")
            self.set_aside(inbox_fd, offered)
            return
        try:
            data = read_at_most(fd, MAX_LINE_BYTES)
        except OSError as error:
            self.skip_message(name, f"无法读取（{folder_fault(error)}）")
            self.set_aside(inbox_fd, offered)
            return
        finally:
            os.close(fd)
        if len(data) > MAX_LINE_BYTES:
            # Set aside before it is answered, so that a bot ended in between does not answer it twice.
            self.set_aside(inbox_fd, offered)
            self.skip_too_large(name, leading_message_id(data[:MAX_LINE_BYTES]))
            return
        try:
            message = json.loads(data.decode("utf-8"))
        except ValueError:
            self.skip_message(name, "内容不是有效的JSON")
            self.set_aside(inbox_fd, offered)
            return
        if not isinstance(message, dict) or "messageId" not in message:
            self.skip_message(name, "缺少messageId")
            self.set_aside(inbox_fd, offered)
            return
        if not safe_name(message.get("messageId")):
            self.skip_message(name, "messageId无效（只能使用1到100个字母、数字、点、下划线或连字符）")
            self.set_aside(inbox_fd, offered)
            return
        fault = self.fault()
        if fault == "exit":
            log("fault: exit")
            os._exit(3)
        media_paths, media_error = [], None
        media = message.get("media") or []
        # The media folder of the workspaces is opened once, from the data root one folder at a time with no
        # link followed, and every copy is made and renamed below it: a folder on the way that is a link (or
        # swapped for one meanwhile) sends no write out of the data root, and the message says so.
        media_fd = self.open_media_folder() if media else None
        for index, item in enumerate(media if isinstance(media, list) else []):
            if not safe_name(item):
                media_error = "附件名称无效，未能接收。"
                continue
            if fault == "media-outside-inbox":
                media_paths.append(os.path.join(inbox, item))
                continue
            copied = f"{message['messageId']}-{index}-{item}"
            if media_fd is None:
                media_error = f"附件下载失败：{item}"
                continue
            try:
                # A message offered again copies its files again: the copy replaces the earlier one whole,
                # so that a turn reading the earlier one never sees it cut short.
                with os.fdopen(open_taken(item, inbox_fd), "rb") as source:
                    temporary = write_new(media_fd, copied, source)
                os.replace(temporary, copied, src_dir_fd=media_fd, dst_dir_fd=media_fd)
                media_paths.append(os.path.join(self.inbox_dir, copied))
            except NotTakeable as refusal:
                media_error = f"附件{refusal.what}，未能接收：{item}"
            except OSError:
                media_error = f"附件下载失败：{item}"
        if media_fd is not None:
            os.close(media_fd)
        payload = {"deliveryId": message["messageId"], "text": str(message.get("text") or ""),
                   "mediaPaths": media_paths}
        if media_error:
            payload["mediaError"] = media_error
        line = self.event_line("message.received", payload)
        if len(line.encode("utf-8")) > MAX_LINE_BYTES:
            self.set_aside(inbox_fd, offered)
            self.skip_too_large(name, message["messageId"])
            return
        if fault == "stray-line":
            emit_raw("this is not an event")
        if fault == "long-line":
            emit_raw("x" * (2 * MAX_LINE_BYTES))
        with self.offered_lock:
            self.offered[offered] = message["messageId"]
        emit_raw(line)

    # The inbox folder of the workspaces, reached from the data root one folder at a time (each made when
    # missing) without following a link; None when that cannot be done.
    def open_media_folder(self):
        if not isinstance(self.data_root, str) or not isinstance(self.inbox_dir, str):
            return None
        names = os.path.relpath(self.inbox_dir, self.data_root).split(os.sep)
        if not all(name and name not in (".", "..") for name in names):
            return None
        try:
            fd = os.open(self.data_root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            for name in names:
                below = open_folder(name, fd)
                os.close(fd)
                fd = below
        except OSError:
            os.close(fd)
            return None
        return fd

    # ---- outbound

    def reply(self, command):
        delivery_id = command.get("deliveryId")
        if not safe_name(delivery_id):
            log("reply without a usable deliveryId")
            return
        if self.folder is not None:
            self.let_go(delivery_id)
        fault = self.fault()
        if fault == "exit":
            log("fault: exit")
            os._exit(3)
        if self.folder is None:
            self.emit("delivery.failed", {"deliveryId": delivery_id, "message": "机器人未连接，回复未送出。"})
            return
        if fault == "fail-delivery":
            self.emit("delivery.failed", {"deliveryId": delivery_id, "message": "平台拒绝了这条回复。"})
            return
        # The expert whose delivery this is: the one this bot served when the message came, perhaps not its
        # expert now.
        expert_id = command.get("expertId")
        try:
            self.write_outbox(delivery_id, str(command.get("text") or ""), command.get("attachments") or [],
                              self.record_name(delivery_id, expert_id), fault)
        except LostBot:
            self.emit("delivery.failed", {"deliveryId": delivery_id, "message": "机器人已由另一个连接接管，回复未送出。"})
            return
        except ChannelWriteError as error:
            # Said before the failure, so that the core knows this reply is owed once the bot is back.
            self.channel_lost("写入发件箱", error.cause)
            self.emit("delivery.failed", {"deliveryId": delivery_id, "message": f"回复写入失败：{folder_fault(error.cause)}"})
            return
        except (OSError, ValueError) as error:
            self.emit("delivery.failed", {"deliveryId": delivery_id, "message": f"回复写入失败：{error}"})
            return
        if fault == "no-result":
            return
        generation = self.generation + 1 if fault == "wrong-generation" else None
        self.emit("delivery.completed", {"deliveryId": delivery_id}, generation)

    # The name under delivered/ that records an expert's reply `delivery_id` (this sidecar's expert's when
    # none is named) as delivered by this bot.
    def record_name(self, delivery_id, expert_id=None):
        expert = expert_id if isinstance(expert_id, str) else self.expert_id
        return f"{hashlib.sha256(str(expert).encode('utf-8')).hexdigest()}-{delivery_id}.json"

    # The core stored the bot's confirmation of these replies: no resend of them comes, and their records
    # go.
    def forget_records(self, delivery_ids, expert_id=None):
        if self.folder is None or not isinstance(delivery_ids, list):
            return
        try:
            delivered_fd = os.open(os.path.join(self.folder, "delivered"), DIRECTORY_FLAGS)
        except OSError as error:
            log(f"forgetting delivery records: {error}")
            return
        try:
            for delivery_id in delivery_ids:
                if not safe_name(delivery_id):
                    continue
                try:
                    os.unlink(self.record_name(delivery_id, expert_id), dir_fd=delivered_fd)
                except FileNotFoundError:
                    pass
                except OSError as error:
                    log(f"forgetting the record of {delivery_id}: {error}")
        finally:
            os.close(delivered_fd)

    # Writes the reply into the outbox: its files into outbox/<id>/, then outbox/<id>.json, the moment it
    # goes out. With a `record` name the reply is recorded under delivered/ first (a second name of the
    # same file, before the rename), and a reply already recorded there is not written again.
    # Nothing is written once a newer sidecar has taken the bot (LostBot); that is checked again just before
    # the reply is put out.
    def write_outbox(self, delivery_id, text, attachments, record=None, fault=""):
        final = f"{delivery_id}.json"
        opened = []
        if not self.owns():
            raise LostBot()
        try:
            folder_fd = outbox_step(os.open, self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            opened.append(folder_fd)
            outbox_fd = outbox_step(os.open, "outbox", DIRECTORY_FLAGS, dir_fd=folder_fd)
            opened.append(outbox_fd)
            delivered_fd = None
            if record is not None:
                delivered_fd = outbox_step(open_folder, "delivered", folder_fd)
                opened.append(delivered_fd)
                if outbox_step(already_delivered, outbox_fd, delivered_fd, record, final):
                    log(f"reply {delivery_id} was delivered before: confirmed, not sent again")
                    return
            described = []
            files_fd = None
            for attachment in attachments:
                if not isinstance(attachment, dict):
                    raise ValueError("附件格式无效")
                path, name = attachment.get("path"), os.path.basename(str(attachment.get("name") or ""))
                if not isinstance(path, str) or not name or name in (".", ".."):
                    raise ValueError("附件格式无效")
                with open(path, "rb") as handle:
                    data = handle.read()
                if files_fd is None:
                    files_fd = open_files_folder(outbox_fd, delivery_id)
                    opened.append(files_fd)
                temporary = outbox_step(write_new, files_fd, name, data)
                outbox_step(os.rename, temporary, name, src_dir_fd=files_fd, dst_dir_fd=files_fd)
                described.append({"name": name, "kind": str(attachment.get("kind") or "file"),
                                  "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
            body = json_text({"deliveryId": delivery_id, "text": text, "attachments": described}).encode("utf-8")
            temporary = outbox_step(write_new, outbox_fd, final, body)
            if not self.owns():
                os.unlink(temporary, dir_fd=outbox_fd)
                raise LostBot()
            if record is not None:
                outbox_step(os.link, temporary, record, src_dir_fd=outbox_fd, dst_dir_fd=delivered_fd,
                            follow_symlinks=False)
                if fault == "exit-after-record":
                    log("fault: exit-after-record")
                    os._exit(3)
            outbox_step(os.rename, temporary, final, src_dir_fd=outbox_fd, dst_dir_fd=outbox_fd)
        finally:
            for fd in opened:
                os.close(fd)


# One step of writing the outbox: an OSError there is the bot's outbox that cannot be written.
def outbox_step(step, *args, **kwargs):
    try:
        return step(*args, **kwargs)
    except OSError as error:
        raise ChannelWriteError(error) from error


# outbox/<id>/, the folder of a reply's files: made when missing; a link or a file of that name is
# neither followed nor replaced, and the reply fails.
def open_files_folder(outbox_fd, delivery_id):
    try:
        return open_folder(delivery_id, outbox_fd)
    except OSError as error:
        if error.errno in (errno.ENOTDIR, errno.ELOOP):
            raise ValueError(f"发件箱中的“{delivery_id}”不是文件夹") from None
        raise ChannelWriteError(error) from error


# Whether the reply recorded as `record` was delivered. A bot that ended between recording a reply and
# renaming it into the outbox left the recorded file under its temporary name: renamed now, it goes out
# once. Either way the reply is not written again.
def already_delivered(outbox_fd, delivered_fd, record, final):
    try:
        kept = os.stat(record, dir_fd=delivered_fd, follow_symlinks=False)
    except FileNotFoundError:
        return False
    temporary = temporary_name(final)
    try:
        pending = os.stat(temporary, dir_fd=outbox_fd, follow_symlinks=False)
    except FileNotFoundError:
        return True
    if (pending.st_dev, pending.st_ino) == (kept.st_dev, kept.st_ino):
        os.rename(temporary, final, src_dir_fd=outbox_fd, dst_dir_fd=outbox_fd)
    return True


class LostBot(Exception):
    """A newer sidecar took the bot: this one writes nothing more."""


class ChannelWriteError(Exception):
    """The bot's outbox could not be written (as opposed to a reply file that could not be read)."""

    def __init__(self, cause):
        super().__init__(str(cause))
        self.cause = cause


def read_start():
    line = sys.stdin.readline()
    if not line:
        return None
    try:
        command = json.loads(line)
    except ValueError:
        return None
    required = ("generation", "expertId", "channel", "externalBotId", "displayName", "secret", "inboxDir")
    if (not isinstance(command, dict) or command.get("type") != "start"
            or command.get("contractVersion") != CONTRACT_VERSION
            or any(key not in command for key in required)):
        return None
    return command


def main():
    start = read_start()
    if start is None:
        log("the first command must be a valid start")
        return 2
    bot = Bot(start)
    del start
    if bot.connect():
        bot.offer_again()
        threading.Thread(target=bot.poll_inbox, daemon=True).start()
    for line in sys.stdin:
        try:
            command = json.loads(line)
        except ValueError:
            log("unreadable command line")
            continue
        if not isinstance(command, dict):
            continue
        if command.get("type") == "stop":
            break
        if command.get("type") == "reply":
            bot.reply(command)
        if command.get("type") == "confirmed":
            bot.forget_records(command.get("deliveryIds"), command.get("expertId"))
            bot.let_go_all(command.get("deliveryIds"))
    _stopping.set()
    return 0


if __name__ == "__main__":
    # Ctrl-C reaches the whole process group, sidecars included, and the core stops its sidecars itself:
    # either signal ends this one at once and quietly (no KeyboardInterrupt traceback).
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    sys.exit(main())
