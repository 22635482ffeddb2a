#!/usr/bin/env python3
"""Writes one message to an interface that ldvd bridges to an MQTT broker
and prints the first answer that arrives (python3-paho-mqtt 1.6, the 1.x API).

    python3 mqtt_example.py --host broker.example --base velmor/site1 --name lon1 "12 03 01 02 03"

The message is published on <base>/<name>/tx/json with an id, so that the
broker's redelivery of a QoS 1 message cannot write it twice; the answer is
the next message on <base>/<name>/rx (raw bytes); refusals come on
<base>/<name>/error as JSON.
"""
import argparse
import json
import sys
import threading
import uuid

import paho.mqtt.client as mqtt


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="localhost")
    p.add_argument("--port", type=int, default=1883)
    p.add_argument("--base", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("hex", help="the message: command, length, data, e.g. '12 03 01 02 03'")
    args = p.parse_args()

    topic = f"{args.base}/{args.name}"
    done = threading.Event()
    result = {}

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            result["error"] = mqtt.connack_string(rc)
            done.set()
            return
        client.subscribe([(topic + "/rx", 1), (topic + "/error", 1)])

    def on_subscribe(client, userdata, mid, granted_qos):
        # Subscribed first, so that the answer cannot come before we listen.
        message = {"hex": args.hex, "id": str(uuid.uuid4())}
        client.publish(topic + "/tx/json", json.dumps(message), qos=1)

    def on_message(client, userdata, msg):
        if msg.topic.endswith("/error"):
            result["error"] = json.loads(msg.payload)["reason"]
        else:
            result["answer"] = msg.payload
        done.set()

    client = mqtt.Client(client_id=f"velmor-example-{uuid.uuid4().hex[:8]}")
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect(args.host, args.port)
    client.loop_start()
    answered = done.wait(args.timeout)
    client.loop_stop()
    client.disconnect()
    if not answered:
        print("no answer within %.0f s" % args.timeout, file=sys.stderr)
        return 1
    if "error" in result:
        print("refused: " + result["error"], file=sys.stderr)
        return 1
    print("answer: " + " ".join("%02X" % b for b in result["answer"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
