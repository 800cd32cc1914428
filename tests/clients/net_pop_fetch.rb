# Fetches every message of a POP3 mailbox with Ruby's net-pop into numbered
# files (001, 002, ...) of a directory, and deletes each one after it with
# "delete"; prints "number size uid" per message as LIST and UIDL gave them.
# With CA_FILE it speaks POP3S and verifies the server's chain against that
# file and its name against HOST.
# Usage: ruby net_pop_fetch.rb HOST PORT USER PASSWORD DIR keep|delete TIMEOUT [CA_FILE]
require "net/pop"

host, port, user, password, dir, mode, timeout, ca_file = ARGV
pop = Net::POP3.new(host, Integer(port))
pop.open_timeout = pop.read_timeout = Integer(timeout)
# With VERIFY_PEER net-pop also checks the name (post_connection_check).
pop.enable_ssl(verify_mode: OpenSSL::SSL::VERIFY_PEER, ca_file: ca_file) if ca_file
pop.start(user, password) do |session|
  session.mails.each do |mail|
    File.binwrite(File.join(dir, format("%03d", mail.number)), mail.pop)
    puts "#{mail.number} #{mail.length} #{mail.unique_id}"
    mail.delete if mode == "delete"
  end
end
