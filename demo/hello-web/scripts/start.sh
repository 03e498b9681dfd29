#!/bin/sh
# The demo application: serves a page and, like many router apps, tries to
# change the host's firewall on the way up. Inside the sandbox that attempt is
# recorded and answered without touching the host.
iptables -t nat -A POSTROUTING -s 10.0.0.0/8 -j MASQUERADE
echo "hello-web: serving /app/www on port 8080"
exec busybox httpd -f -p 8080 -h /app/www
