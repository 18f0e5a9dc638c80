#!/usr/bin/python3
"""alerts.py receive PORT FILE: a webhook receiver for Alertmanager on
127.0.0.1:PORT that appends each notification it is sent (the POST's JSON
body) to FILE as one line.

alerts.py groups: reads alert groups on standard input, as Alertmanager's
/api/v2/alerts/groups answers them or as the lines that `receive` writes,
and writes one line per group, sorted: its status (for a notification),
its group labels, then the alertname and instance of each of its alerts.
Groups without alerts are left out."""
import http.server
import json
import sys


def receive(port, path):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            with open(path, "a") as out:
                out.write(json.dumps(body) + "\n")
            self.send_response(200)
            self.end_headers()

        def log_message(self, *_):
            pass

    class Server(http.server.HTTPServer):
        # Alertmanager sends the groups that fall due together at once.
        request_queue_size = 64

    Server(("127.0.0.1", port), Handler).serve_forever()


def groups(text):
    text = text.strip()
    items = json.loads(text) if text.startswith("[") else [json.loads(line) for line in text.splitlines()]
    lines = []
    for item in items:
        labels = item.get("groupLabels", item.get("labels", {}))
        alerts = sorted(f"{a['labels']['alertname']} {a['labels'].get('instance', '')}" for a in item["alerts"])
        if alerts:
            head = " ".join(f"{k}={v}" for k, v in sorted(labels.items()))
            lines.append(" ".join(filter(None, [item.get("status"), head])) + ": " + ", ".join(alerts))
    return sorted(lines)


if __name__ == "__main__":
    if sys.argv[1] == "receive":
        receive(int(sys.argv[2]), sys.argv[3])
    else:
        print("\n".join(groups(sys.stdin.read())))
