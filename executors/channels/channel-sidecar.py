#!/usr/bin/env python3
"""The messaging-bot sidecar: one process per bound expert, speaking JSON lines.

Commands arrive on standard input ("start", "reply", "stop"); events leave on standard output, each
stamped with the contract version and the generation the "start" command gave. Diagnostics go to
standard error and never carry the bot secret.

No Feishu, DingTalk or WeCom endpoint is reachable from here, so a bot answers "connection.error" and
waits for "stop". With NUVRA_CHANNEL_LOOPBACK set to a directory, a bot is the folder
<dir>/<channel>/<externalBotId>/ instead:
  secret.sha256         optional: hex SHA-256 the start secret must match
  inbox/*.json          messages {messageId, senderId, text, media: [file names in inbox/]}, taken once
                        in name order (renamed to *.json.taken); one that cannot be read, is not JSON
                        or has no usable messageId is set aside the same way and reported as
                        "message.skipped"
  outbox/<id>.json      replies {deliveryId, text, attachments: [{name, kind, sha256, size}]}, with the
                        files copied to outbox/<id>/
  fault                 optional test fault, read at start and before each message and reply (else
                        NUVRA_CHANNEL_FAULT): exit, media-outside-inbox, fail-delivery, no-result,
                        wrong-generation, stray-line
"""

import errno
import hashlib
import json
import os
import re
import shutil
import sys
import threading
import time

CONTRACT_VERSION = "1.0"
POLL_SECONDS = 0.2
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


class Bot:
    def __init__(self, start):
        self.generation = start["generation"]
        self.channel = start["channel"]
        self.bot_id = start["externalBotId"]
        self.secret = start["secret"]
        self.inbox_dir = start["inboxDir"]
        self.folder = None
        # Set once the bot has said it cannot read or write its channel: it takes no more messages and
        # waits for the restart that the core gives a bot in that state.
        self.lost = threading.Event()

    def emit(self, event_type, payload, generation=None):
        emit_raw(json.dumps({
            "contractVersion": CONTRACT_VERSION,
            "generation": self.generation if generation is None else generation,
            "eventType": event_type,
            "payload": payload,
        }, ensure_ascii=False))

    def fault(self):
        if self.folder is not None:
            try:
                with open(os.path.join(self.folder, "fault"), encoding="utf-8") as handle:
                    return handle.read().strip()
            except OSError:
                pass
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
        for box, action in (("inbox", "读取收件箱"), ("outbox", "写入发件箱")):
            try:
                os.makedirs(os.path.join(self.folder, box), exist_ok=True)
            except OSError as error:
                self.channel_lost(action, error)
                return False
        self.emit("connection.ready", {})
        return True

    # A bot that cannot use its folder is not connected, whatever it said before.
    def channel_lost(self, action, error):
        if self.lost.is_set():
            return
        self.lost.set()
        name = CHANNEL_NAMES.get(self.channel, "外部渠道")
        log(f"channel folder unusable: {error}")
        self.emit("connection.error", {"message": f"{name}机器人无法{action}：{folder_fault(error)}。"})

    def read_text(self, name):
        try:
            with open(os.path.join(self.folder, name), encoding="utf-8") as handle:
                return handle.read()
        except OSError:
            return None

    # ---- inbound

    def poll_inbox(self):
        inbox = os.path.join(self.folder, "inbox")
        while not _stopping.is_set() and not self.lost.is_set():
            try:
                names = sorted(n for n in os.listdir(inbox) if n.endswith(".json"))
            except OSError as error:
                self.channel_lost("读取收件箱", error)
                return
            for name in names:
                if _stopping.is_set() or self.lost.is_set():
                    return
                self.take_message(inbox, name)
            time.sleep(POLL_SECONDS)

    # A message the bot cannot take is set aside all the same, and the core is told which and why.
    def skip_message(self, name, reason):
        log(f"message {name} skipped: {reason}")
        self.emit("message.skipped", {"message": f"已跳过收件箱中的消息“{shown_name(name)}”：{reason}。"})

    def take_message(self, inbox, name):
        source = os.path.join(inbox, name)
        try:
            os.replace(source, source + ".taken")
        except OSError as error:
            self.skip_message(name, f"无法读取（{folder_fault(error)}）")
            return
        try:
            with open(source + ".taken", encoding="utf-8") as handle:
                message = json.load(handle)
        except OSError as error:
            self.skip_message(name, f"无法读取（{folder_fault(error)}）")
            return
        except ValueError:
            self.skip_message(name, "内容不是有效的JSON")
            return
        if not isinstance(message, dict) or "messageId" not in message:
            self.skip_message(name, "缺少messageId")
            return
        if not safe_name(message.get("messageId")):
            self.skip_message(name, "messageId无效（只能使用1到100个字母、数字、点、下划线或连字符）")
            return
        fault = self.fault()
        if fault == "exit":
            log("fault: exit")
            os._exit(3)
        media_paths, media_error = [], None
        media = message.get("media") or []
        os.makedirs(self.inbox_dir, exist_ok=True)
        for index, item in enumerate(media if isinstance(media, list) else []):
            if not safe_name(item):
                media_error = "附件名称无效，未能接收。"
                continue
            original = os.path.join(inbox, item)
            if fault == "media-outside-inbox":
                media_paths.append(original)
                continue
            target = os.path.join(self.inbox_dir, f"{message['messageId']}-{index}-{item}")
            try:
                shutil.copyfile(original, target)
                media_paths.append(target)
            except OSError:
                media_error = f"附件下载失败：{item}"
        payload = {"deliveryId": message["messageId"], "text": str(message.get("text") or ""),
                   "mediaPaths": media_paths}
        if media_error:
            payload["mediaError"] = media_error
        if fault == "stray-line":
            emit_raw("this is not an event")
        self.emit("message.received", payload)

    # ---- outbound

    def reply(self, command):
        delivery_id = command.get("deliveryId")
        if not safe_name(delivery_id):
            log("reply without a usable deliveryId")
            return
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
        try:
            written = self.write_outbox(delivery_id, str(command.get("text") or ""), command.get("attachments") or [])
        except ChannelWriteError as error:
            # Said before the failure, so that the core knows this reply is owed once the bot is back.
            self.channel_lost("写入发件箱", error.cause)
            self.emit("delivery.failed", {"deliveryId": delivery_id, "message": f"回复写入失败：{folder_fault(error.cause)}"})
            return
        except (OSError, ValueError) as error:
            self.emit("delivery.failed", {"deliveryId": delivery_id, "message": f"回复写入失败：{error}"})
            return
        if not written or fault == "no-result":
            return
        generation = self.generation + 1 if fault == "wrong-generation" else None
        self.emit("delivery.completed", {"deliveryId": delivery_id}, generation)

    def write_outbox(self, delivery_id, text, attachments):
        outbox = os.path.join(self.folder, "outbox")
        files_dir = os.path.join(outbox, delivery_id)
        described = []
        for attachment in attachments:
            if not isinstance(attachment, dict):
                raise ValueError("附件格式无效")
            path, name = attachment.get("path"), os.path.basename(str(attachment.get("name") or ""))
            if not isinstance(path, str) or not name or name in (".", ".."):
                raise ValueError("附件格式无效")
            with open(path, "rb") as handle:
                data = handle.read()
            try:
                os.makedirs(files_dir, exist_ok=True)
                with open(os.path.join(files_dir, name), "wb") as handle:
                    handle.write(data)
            except OSError as error:
                raise ChannelWriteError(error) from error
            described.append({"name": name, "kind": str(attachment.get("kind") or "file"),
                              "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
        record = {"deliveryId": delivery_id, "text": text, "attachments": described}
        temporary = os.path.join(outbox, f".{delivery_id}.json.part")
        try:
            with open(temporary, "w", encoding="utf-8") as handle:
                json.dump(record, handle, ensure_ascii=False)
            os.replace(temporary, os.path.join(outbox, f"{delivery_id}.json"))
        except OSError as error:
            raise ChannelWriteError(error) from error
        return True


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
    _stopping.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
