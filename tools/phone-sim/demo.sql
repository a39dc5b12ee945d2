-- The messages of the simulated phone in the README's demo and in the window and page tests: two
-- people, 30 and 10 messages, a minute apart, in March 2023.
  BEGIN;
  INSERT INTO handle (ROWID, id, service) VALUES (1, '+447700900001', 'iMessage'), (2, '+447700900002', 'SMS');
  INSERT INTO chat (ROWID, guid, chat_identifier, service_name, style, display_name) VALUES
    (1, 'chat-1', '+447700900001', 'iMessage', 45, NULL), (2, 'chat-2', '+447700900002', 'SMS', 45, NULL);
  INSERT INTO chat_handle_join VALUES (1, 1), (2, 2);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
    INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, associated_message_type, item_type)
    SELECT i, printf('m-%d', i), printf('message %d', i), CASE WHEN i <= 30 THEN 1 ELSE 2 END, i % 2,
           700000000000000000 + i * 60000000000, 0, 0 FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
    INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT CASE WHEN i <= 30 THEN 1 ELSE 2 END, i, 0 FROM n;
  COMMIT;
